// The command line's reverse-proxy options: --trusted-proxy and --host-name, each given any number
// of times, and the hidden keep-alive interval for tests; the export's options; and what an
// argument that is not understood is told.
#include "server/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(TrustedProxyOption, TakesEachAddressInTheFormPeersAreLoggedIn) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> trusted;  // empty with `error` set: refused
        // Part of the expected message, not the whole: a row can pin the explanation, the quoted
        // argument or just the option's name. Empty means the row must parse.
        std::string error;
    };
    // The empty command line checks that no proxy is trusted by default. The third row mixes both
    // spellings, "--name value" and "--name=value", and expects the values in the order given. A
    // name and a network range are refused: only single addresses count.
    const Row rows[] = {
        {{}, {}, ""},
        {{"--trusted-proxy", "127.0.0.1"}, {"127.0.0.1"}, ""},
        {{"--trusted-proxy", "::FFFF:10.0.0.1", "--trusted-proxy=0::1"}, {"10.0.0.1", "::1"}, ""},
        {{"--trusted-proxy", "proxy.example"}, {}, "--trusted-proxy takes an IPv4 or IPv6 address"},
        {{"--trusted-proxy", "10.0.0.0/8"}, {}, "\"10.0.0.0/8\""},
        {{"--trusted-proxy"}, {}, "--trusted-proxy"},
    };
    for (const Row& row : rows) {
        const Result<CommandLine> options = ParseCommandLine(row.args);
        if (row.error.empty()) {
            ASSERT_TRUE(options) << options.Error();
            EXPECT_EQ(options->trustedProxies, row.trusted);
        } else {
            // ASSERT rather than EXPECT, since Error() is read next and has a meaning only after a
            // refusal. It also ends the whole test, so later rows do not run.
            ASSERT_FALSE(options);
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
        }
    }
}

// Unlike proxy addresses, host names are kept exactly as typed: Room-2.lan. keeps its capital and
// its final dot, and an IPv6 address keeps its brackets.
TEST(HostNameOption, TakesNamesAndAddressesWithoutAPort) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> names;  // empty with `error` set: refused
        std::string error;
    };
    // The brackets tell the colons of an IPv6 address from the one before a port, which is
    // refused. The last row's 254 letters without a dot exceed both DNS limits, 63 for a label and
    // 253 for a name.
    const Row rows[] = {
        {{"--host-name", "chat.example.org", "--host-name=Room-2.lan."}, {"chat.example.org", "Room-2.lan."}, ""},
        {{"--host-name", "[fd00::1]", "--host-name", "192.168.1.20"}, {"[fd00::1]", "192.168.1.20"}, ""},
        {{"--host-name", "chat.example.org:8443"}, {}, "--host-name takes a host name or an address without a port"},
        {{"--host-name", "evil/example"}, {}, "\"evil/example\""},
        {{"--host-name", ".example.org"}, {}, "\".example.org\""},
        {{"--host-name", ""}, {}, "--host-name"},
        {{"--host-name", std::string(254, 'a')}, {}, "--host-name"},
    };
    for (const Row& row : rows) {
        const Result<CommandLine> options = ParseCommandLine(row.args);
        if (row.error.empty()) {
            ASSERT_TRUE(options) << options.Error();
            EXPECT_EQ(options->hostNames, row.names);
        } else {
            // back() needs at least one argument; each refused row has some.
            ASSERT_FALSE(options) << row.args.back();
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
        }
    }
}

// The join screen's address behind a proxy: only an http or https address that a link and a QR
// code can carry as it is; the stand-in browser of the tests stays out of the help.
TEST(HostOptions, PublicUrlTakesAnHttpAddressAndTheBrowserIsHidden) {
    struct Row {
        std::vector<std::string> args;
        std::string url;  // empty with `error` set: refused
        std::string error;
    };
    // The refused addresses cover another scheme, a missing host, characters that would end an
    // HTML attribute, and a space. The last row is about another option and shares the table only
    // for its refusal, so its url is never compared.
    const Row rows[] = {
        {{"--public-url", "https://chat.example.org/"}, "https://chat.example.org/", ""},
        {{"--public-url=http://10.0.0.5:8080/room"}, "http://10.0.0.5:8080/room", ""},
        {{"--public-url", "javascript:alert(1)"}, {}, "--public-url takes an http:// or https:// address"},
        {{"--public-url", "https://"}, {}, "\"https://\""},
        {{"--public-url", "https://a.example/\"><script>"}, {}, "--public-url"},
        {{"--public-url", "https://a example/"}, {}, "--public-url"},
        {{"--host-key-file", ""}, {}, "--host-key-file takes a file"},
    };
    for (const Row& row : rows) {
        const Result<CommandLine> options = ParseCommandLine(row.args);
        if (row.error.empty()) {
            ASSERT_TRUE(options) << options.Error();
            EXPECT_EQ(options->publicUrl, row.url);
        } else {
            ASSERT_FALSE(options) << row.args.back();
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
        }
    }
    // --help does not end the parsing: the option after it is still read and stored, which lets
    // one call check both the value and the help text.
    const Result<CommandLine> help = ParseCommandLine({"--help", "--browser", "/bin/true"});
    ASSERT_TRUE(help) << help.Error();
    EXPECT_EQ(help->browser, "/bin/true");
    EXPECT_EQ(help->helpText.find("--browser"), std::string::npos);
    EXPECT_NE(help->helpText.find("--host-key-file <FILE>"), std::string::npos);
    EXPECT_NE(help->helpText.find("--ban-minutes <N>"), std::string::npos);
}

// --loops is given in both accepted calls, so the difference in pinLoops can come only from the
// switch itself.
TEST(PinLoopsOption, IsOffUnlessGivenAndIsInTheHelp) {
    const Result<CommandLine> plain = ParseCommandLine({"--loops", "4"});
    ASSERT_TRUE(plain) << plain.Error();
    EXPECT_FALSE(plain->pinLoops);
    const Result<CommandLine> pinned = ParseCommandLine({"--loops", "4", "--pin-loops", "--help"});
    ASSERT_TRUE(pinned) << pinned.Error();
    EXPECT_TRUE(pinned->pinLoops);
    EXPECT_NE(pinned->helpText.find("--pin-loops"), std::string::npos);
    const Result<CommandLine> valued = ParseCommandLine({"--pin-loops=yes"});
    EXPECT_FALSE(valued) << "a switch takes no value";
}

TEST(TrustedProxyOption, IsInTheHelpAndTheKeepAliveIsNot) {
    const Result<CommandLine> options = ParseCommandLine({"--help", "--keep-alive-ms", "500"});
    ASSERT_TRUE(options) << options.Error();
    EXPECT_NE(options->helpText.find("--trusted-proxy <ADDR>"), std::string::npos);
    // Searched without its dashes, so even a mention in another option's description would fail.
    EXPECT_EQ(options->helpText.find("keep-alive"), std::string::npos);
    EXPECT_EQ(options->limits.Milliseconds(Limit::KeepAlive), std::chrono::milliseconds(500));
}

// Both ends of the range are compared as UTC milliseconds, whatever the time zone of the machine
// running the test.
TEST(ExportOptions, TakeAFormatAndARangeAndRefuseWhatCannotBeExported) {
    constexpr int64_t kDay = 1798848000000;  // 2027-01-02T00:00Z
    constexpr int64_t kDayMs = 86'400'000;
    struct Row {
        std::vector<std::string> args;
        std::string format;
        // Unset when the option is not given, which differs from 0, the start of 1970.
        std::optional<int64_t> since, until;
        std::string error;  // empty: taken
    };
    // A bare date in --until includes that day: 2027-01-02 gives kDay + kDayMs, the same instant
    // as 2027-01-03T00:00. A time is taken as it stands, 10:30 being 37,800,000 ms into the day.
    // So --since 2027-01-03 with --until 2027-01-02 yields two equal bounds, and that empty range
    // is refused. 2027-02-30 has the right form but is no real day.
    const Row rows[] = {
        {{"--state-dir", "d", "--export", "jsonl"}, "jsonl", {}, {}, ""},
        {{"--state-dir=d", "--export=html", "--since", "2027-01-02", "--until", "2027-01-02"}, "html", kDay,
         kDay + kDayMs, ""},
        {{"--state-dir", "d", "--export", "text", "--since", "2027-01-02T10:30Z", "--until", "2027-01-03T00:00"},
         "text", kDay + 37'800'000, kDay + kDayMs, ""},
        {{"--state-dir", "d"}, "", {}, {}, ""},
        {{"--state-dir", "d", "--export", "xml"}, "", {}, {}, "--export takes text, html or jsonl, not \"xml\""},
        {{"--export", "text"}, "", {}, {}, "--export needs --state-dir DIR"},
        {{"--state-dir", "d", "--export", "text", "--since", "02/01/2027"}, "", {}, {},
         "--since takes an ISO 8601 date"},
        {{"--state-dir", "d", "--export", "text", "--until", "2027-02-30"}, "", {}, {}, "not \"2027-02-30\""},
        {{"--state-dir", "d", "--export", "text", "--since", "2027-01-03", "--until", "2027-01-02"}, "", {}, {},
         "--since must come before --until"},
        {{"--since", "2027-01-02"}, "", {}, {}, "--since is for --export"},
    };
    for (const Row& row : rows) {
        const Result<CommandLine> options = ParseCommandLine(row.args);
        SCOPED_TRACE(testing::PrintToString(row.args));
        if (!row.error.empty()) {
            ASSERT_FALSE(options);
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
            // A refused row has no options to look at, so the comparisons below are skipped.
            continue;
        }
        ASSERT_TRUE(options) << options.Error();
        EXPECT_EQ(options->exportFormat, row.format);
        EXPECT_EQ(options->sinceUtcMs, row.since);
        EXPECT_EQ(options->untilUtcMs, row.until);
    }
}

TEST(UnknownOption, IsNamedAsWrittenWithTheNearestKnownOne) {
    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    // The name is reported without its value, --hist for --hist=5, and a valid option before the
    // wrong one does not hide it. The last three resemble no known option closely enough and get
    // no suggestion.
    const Row rows[] = {
        {{"--prot", "8080"}, "unknown option --prot (did you mean --port?)"},
        {{"--port", "8080", "--headles"}, "unknown option --headles (did you mean --headless?)"},
        {{"--hist=5"}, "unknown option --hist (did you mean --history?)"},
        {{"--trusted-proxys", "::1"}, "unknown option --trusted-proxys (did you mean --trusted-proxy?)"},
        {{"--statedir", "d"}, "unknown option --statedir (did you mean --state-dir?)"},
        {{"--exprot", "text"}, "unknown option --exprot (did you mean --export?)"},
        {{"--colour"}, "unknown option --colour"},
        {{"--x"}, "unknown option --x"},
        {{"-q"}, "unknown option -q"},
    };
    for (const Row& row : rows) {
        const Result<CommandLine> options = ParseCommandLine(row.args);
        ASSERT_FALSE(options) << row.args.front();
        // The whole message is compared, not a part as in the other tables: a search for "unknown
        // option --colour" would still succeed if an unwanted suggestion followed it.
        EXPECT_EQ(options.Error(), row.error);
    }
}

}  // namespace
