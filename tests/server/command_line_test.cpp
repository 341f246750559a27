// The command line's reverse-proxy options: --trusted-proxy and --host-name, each given any number
// of times, and the hidden keep-alive interval for tests.
#include "server/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(TrustedProxyOption, TakesEachAddressInTheFormPeersAreLoggedIn) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> trusted;  // empty with `error` set: refused
        std::string error;
    };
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
            ASSERT_FALSE(options);
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
        }
    }
}

TEST(HostNameOption, TakesNamesAndAddressesWithoutAPort) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> names;  // empty with `error` set: refused
        std::string error;
    };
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
            ASSERT_FALSE(options) << row.args.back();
            EXPECT_NE(options.Error().find(row.error), std::string::npos) << options.Error();
        }
    }
}

TEST(TrustedProxyOption, IsInTheHelpAndTheKeepAliveIsNot) {
    const Result<CommandLine> options = ParseCommandLine({"--help", "--keep-alive-ms", "500"});
    ASSERT_TRUE(options) << options.Error();
    EXPECT_NE(options->helpText.find("--trusted-proxy <ADDR>"), std::string::npos);
    EXPECT_EQ(options->helpText.find("keep-alive"), std::string::npos);
    EXPECT_EQ(options->limits.Milliseconds(Limit::KeepAlive), std::chrono::milliseconds(500));
}

}  // namespace
