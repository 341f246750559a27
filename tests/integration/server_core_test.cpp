// The server core seen from outside: which page each request line is routed to, the exact bytes
// of each reply, the request log, hostile and malformed input, many requests at once, idle
// connections, the trace, and the command line's failure when the port is taken.
#include "server_test.h"
#include "signal_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fixture::kHeader;

std::string LogLine(int index, const std::string& page) {
    return "request: " + std::to_string(index) + " - 127.0.0.1 " + page;
}

// The frameset's header: the page header and the cookie with the new person's key, its port and
// key written as PORT and KEY.
const std::string kFramesHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n" +
                                  fixture::kPageHeaderLines +
                                  "Set-Cookie: framechat_PORT=KEY; Path=/; HttpOnly; SameSite=Strict\r\n\r\n";

// The reply with the key cookie's port and key written as PORT and KEY, so that it can be compared
// byte for byte; a key of any other form stays as it came.
std::string WithKeyMasked(const std::string& reply, uint16_t port) {
    const std::string name = "Set-Cookie: framechat_" + std::to_string(port) + "=";
    const size_t at = reply.find(name);
    if (at == std::string::npos) return reply;
    const std::string_view key = std::string_view(reply).substr(at + name.size(), 33);
    const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (key.size() != 33 || key.back() != ';' || !std::all_of(key.begin(), key.end() - 1, lowerHex)) return reply;
    return reply.substr(0, at) + "Set-Cookie: framechat_PORT=KEY;" + reply.substr(at + name.size() + 33);
}

// ---------------------------------------------------------------------------------------------
// Routing: each row is the first request to a fresh server, so it is always taken by slot 1.

struct RouteCase {
    const char* name;
    std::string request;
    std::string reply;
    std::string loggedPage;  // as the request log shows it, control characters written as \xHH
};

void PrintTo(const RouteCase& row, std::ostream* os) { *os << row.name; }

class Routes : public ServerTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AnswerWithExactBytesAndLogThePage) {
    const RouteCase& row = GetParam();
    const Client::Reply reply = Request(row.request);
    EXPECT_EQ(WithKeyMasked(reply.data, Port()), row.reply);
    EXPECT_TRUE(reply.Eof()) << "a one-shot reply ends with the server closing its side";
    EXPECT_TRUE(server.WaitForStdoutLine(LogLine(1, row.loggedPage)));
}

const std::string kLoginReply = kHeader + fixture::kLogin;
const std::string kEmptyBanner = kHeader + "banner name=[]\n<select>\n</select>\n";

INSTANTIATE_TEST_SUITE_P(
    ServerCore, Routes,
    testing::Values(
        RouteCase{"Root", fixture::Get("/"), kLoginReply, "login.html"},
        RouteCase{"LoginPage", fixture::Get("/login.html"), kLoginReply, "login.html"},
        RouteCase{"LoginInCapitals", fixture::Get("/LOGIN.HTML"), kLoginReply, "LOGIN.HTML"},
        RouteCase{"RootWithQuery", fixture::Get("/?USER=a"), kLoginReply, "login.html"},
        RouteCase{"PostMethod", "POST /login.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", kLoginReply,
                  "login.html"},
        RouteCase{"BareRequestLine", "GET /login.html HTTP/1.0\r\n\r\n", kLoginReply, "login.html"},
        RouteCase{"LineFeedsOnly", "GET /login.html HTTP/1.1\n\n", kLoginReply, "login.html"},
        RouteCase{"LeadingSpaces", "   GET /login.html HTTP/1.1\r\n\r\n", kLoginReply, "login.html"},
        RouteCase{"LeadingLineBreakJoinsTheMethod", "\r\nGET /login.html HTTP/1.1\r\n\r\n", kLoginReply,
                  "login.html"},
        RouteCase{"UnknownPage", fixture::Get("/x.html"), fixture::kNotFound, "x.html"},
        RouteCase{"PageNameIsNotDecoded", fixture::Get("/login%2Ehtml"), fixture::kNotFound,
                  "login%2Ehtml"},
        RouteCase{"AbsoluteAddressLosesOnlyItsFirstCharacter",
                  fixture::Get("http://127.0.0.1/login.html"), fixture::kNotFound,
                  "ttp://127.0.0.1/login.html"},
        RouteCase{"OneSpaceRunsIntoTheHeaderLines", "GET /login.html\r\nHost: localhost\r\n\r\n",
                  fixture::kNotFound, "login.html\\x0D\\x0AHost:"},
        RouteCase{"OneSpaceWithQueryIsCutAtTheQuestionMark", "GET /login.html?a\r\nHost: localhost\r\n\r\n",
                  kLoginReply, "login.html"},
        RouteCase{"BannerWithEmptyQuery", fixture::Get("/banner.html?"), kEmptyBanner, "banner.html"},
        RouteCase{"BannerInMixedCase", fixture::Get("/Banner.Html"), kEmptyBanner, "Banner.Html"},
        RouteCase{"StreamForUnknownUser", fixture::Get("/Body.html?USER=x"), fixture::kRedirect,
                  "Body.html"},
        RouteCase{"StreamWithoutUser", fixture::Get("/body.html"), fixture::kRedirect, "body.html"},
        // No name is no name a person could enter under.
        RouteCase{"FramesWithoutQuery", fixture::Get("/frames.html"), kHeader + fixture::kSorry, "frames.html"},
        RouteCase{"OnlyTheFirstQuestionMarkSeparates", fixture::Get("/frames.html?USER=a?b"),
                  kFramesHeader + "frames user=[a?b] says=[] again=[a?b]\n", "frames.html"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Page files: the server reads them afresh from its own folder for every request.

struct PageFileCase {
    const char* name;
    PageFiles pages;
    std::string firstRequest;  // sent before the checked one, its reply not checked; may be empty
    std::string request;
    std::string reply;
};

void PrintTo(const PageFileCase& row, std::ostream* os) { *os << row.name; }

class PageFilesInFolder : public testing::TestWithParam<PageFileCase> {};

TEST_P(PageFilesInFolder, AreServedAsTheyStand) {
    const PageFileCase& row = GetParam();
    ServerProcess server(row.pages);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    if (!row.firstRequest.empty()) Exchange(server.Port(), row.firstRequest);
    const Client::Reply reply = Exchange(server.Port(), row.request);
    EXPECT_EQ(WithKeyMasked(reply.data, server.Port()), row.reply);
    EXPECT_TRUE(reply.Eof());
    EXPECT_EQ(server.Stop(), 0);
}

PageFiles Without(const std::string& name) {
    PageFiles pages = fixture::Pages();
    pages.erase(name);
    return pages;
}

PageFiles With(const std::string& name, const std::string& content) {
    PageFiles pages = fixture::Pages();
    pages[name] = content;
    return pages;
}

INSTANTIATE_TEST_SUITE_P(
    ServerCore, PageFilesInFolder,
    testing::Values(
        PageFileCase{"MissingLogin", Without("login.html"), "", fixture::Get("/"), fixture::kFileMissing},
        PageFileCase{"EmptyLogin", With("login.html", ""), "", fixture::Get("/"), kHeader},
        PageFileCase{"BinaryLogin", With("login.html", std::string("a\0b\r\n\xff", 6)), "",
                     fixture::Get("/"), kHeader + std::string("a\0b\r\n\xff", 6)},
        PageFileCase{"MissingFramesGivesTheHeaderAlone", Without("frames.html"), "",
                     fixture::Get("/frames.html?USER=Ann"), kFramesHeader},
        PageFileCase{"MissingSorry", Without("sorry.html"), fixture::Get("/frames.html?USER=Ann"),
                     fixture::Get("/frames.html?USER=Ann"),
                     fixture::StatusHeader("409 Conflict") + "<html><h1>Resource Not Found"},
        PageFileCase{"MissingBannerGivesTheHeaderAlone", Without("banner.html"), "", fixture::Get("/banner.html"),
                     kHeader},
        PageFileCase{"PlaceholdersAreCaseSensitive",
                     With("frames.html", "%username% %Says% %USERNAME%"), "",
                     fixture::Get("/frames.html?USER=Ann&SAYS=hi"), kFramesHeader + "%username% %Says% Ann"}),
    [](const testing::TestParamInfo<PageFileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Hostile and malformed input: each row is sent on one connection, in the given pieces (with a
// pause between them, so that they arrive apart). The reply must be exactly as given, the log must
// show the given page (or nothing, when the connection asked for nothing), and the server must
// answer an ordinary request afterwards.

struct HostileCase {
    const char* name;
    std::vector<std::string> pieces;
    bool halfClose;  // shut down the sending side after the last piece
    std::string reply;
    std::optional<std::string> loggedPage;
};

void PrintTo(const HostileCase& row, std::ostream* os) { *os << row.name; }

class HostileInput : public ServerTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, GetsItsReplyAndLeavesTheServerServing) {
    const HostileCase& row = GetParam();
    Client client;
    ASSERT_TRUE(client.Connect(Port()));
    for (size_t i = 0; i < row.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(client.Send(row.pieces[i]));
    }
    if (row.halfClose) client.ShutdownWrite();
    const Client::Reply reply = client.ReadToEof();
    EXPECT_EQ(reply.data, row.reply);
    EXPECT_TRUE(reply.Eof()) << "the reply must end with the server closing its side";

    ExpectServesLogin();
    std::vector<std::string> expected;
    if (row.loggedPage) expected.push_back(LogLine(1, *row.loggedPage));
    expected.push_back(LogLine(1, "login.html"));
    // The log is written in order: a line the row should not have made would come first.
    server.WaitForStdoutLines([](const std::string&) { return true; }, expected.size());
    EXPECT_EQ(server.StdoutLines(), expected);
}

const std::string kOversized = "GET /" + std::string(40000, 'a');

INSTANTIATE_TEST_SUITE_P(
    ServerCore, HostileInput,
    testing::Values(
        HostileCase{"NoSpaceEndedByLineBreak", {"GET\r\n\r\n"}, false, fixture::kNotFound, ""},
        HostileCase{"NoSpaceThenHalfClose", {"GET"}, true, fixture::kNotFound, ""},
        HostileCase{"TabsInsteadOfSpaces", {"GET\t/login.html\tHTTP/1.1\r\n\r\n"}, false,
                    fixture::kNotFound, ""},
        HostileCase{"OneSpaceThenHalfClose", {"GET /login.html"}, true, fixture::kNotFound, ""},
        HostileCase{"DoubleSpace", {"GET  /login.html HTTP/1.1\r\n\r\n"}, false, fixture::kNotFound, ""},
        HostileCase{"BinaryWithSpaces", {std::string("\x00\xff /\x01\x7f \r\n", 9)}, false,
                    fixture::kNotFound, "\\x01\\x7F"},
        HostileCase{"BinaryWithoutSpaces", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}, true,
                    fixture::kNotFound, ""},
        HostileCase{"FortyThousandCharacters", {kOversized}, false, fixture::kNotFound, ""},
        HostileCase{"FortyThousandCharactersInPieces",
                    {kOversized.substr(0, 20000), kOversized.substr(20000)}, false, fixture::kNotFound, ""},
        HostileCase{"FortyThousandSpaces", {std::string(40000, ' ')}, false, fixture::kNotFound, ""},
        HostileCase{"RequestLineSplitInAWord", {"GET /log", "in.html HTTP/1.1\r\n\r\n"}, false,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"RequestLineSplitAfterTheMethod", {"GET ", "/login.html HTTP/1.1\r\n\r\n"}, false,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"HeaderLinesInASecondSend", {"GET /login.html HTTP/1.1\r\n", "Host: localhost\r\n\r\n"}, false,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"SecondRequestOnTheSameConnectionIsDropped",
                    {fixture::Get("/login.html"), fixture::Get("/x.html")}, false,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"HalfCloseAfterACompleteRequest", {fixture::Get("/login.html")}, true,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"HalfCloseWithoutLineEnd", {"GET /login.html HTTP/1.1"}, true,
                    fixture::kHeader + fixture::kLogin, "login.html"},
        HostileCase{"HalfCloseWithNothingSent", {}, true, "", std::nullopt},
        HostileCase{"HalfCloseAfterOnlySpaces", {"     "}, true, "", std::nullopt}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// Hundreds of connections from one address are this suite's load, so the share per address is off.
class ServerCore : public ServerTest {
protected:
    ServerCore() : ServerTest(fixture::Pages(), {"--max-per-address", "0"}) {}
};

TEST_F(ServerCore, AnswersHundredsOfConcurrentRequestsCompletely) {
    constexpr int kConnections = 400;
    struct Kind {
        std::string request;
        std::string reply;
    };
    const std::vector<Kind> kinds = {
        {fixture::Get("/"), kHeader + fixture::kLogin},
        {fixture::Get("/x.html"), fixture::kNotFound},
        {fixture::Get("/body.html?USER=nobody"), fixture::kRedirect},
        {fixture::Get("/banner.html"), kHeader + "banner name=[]\n<select>\n</select>\n"},
    };
    // Every connection is open before any request goes out, so the server holds them all at once.
    std::vector<Client> clients(kConnections);
    for (auto& client : clients) ASSERT_TRUE(client.Connect(Port()));
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[size_t(i)].Send(kinds[size_t(i) % 4].request));
    int complete = 0;
    for (int i = 0; i < kConnections; ++i) {
        const Client::Reply reply = clients[size_t(i)].ReadToEof();
        const bool ok = reply.Eof() && reply.data == kinds[size_t(i) % 4].reply;
        EXPECT_TRUE(ok) << "connection " << i << " got " << reply.data.size() << " bytes";
        complete += ok;
    }
    EXPECT_EQ(complete, kConnections);
    EXPECT_TRUE(server.WaitForStdoutLines(
        [](const std::string& line) { return line.starts_with("request: "); }, kConnections));
    ExpectServesLogin();
}

class ShortRequestDeadline : public ServerTest {
protected:
    ShortRequestDeadline() : ServerTest(fixture::Pages(), {"--request-deadline-ms", "1000"}) {}
};

TEST_F(ShortRequestDeadline, ClosesConnectionsThatSendNoCompleteRequestLine) {
    const auto start = std::chrono::steady_clock::now();
    Client silent;
    Client partial;
    ASSERT_TRUE(silent.Connect(Port()));
    ASSERT_TRUE(partial.Connect(Port()));
    ASSERT_TRUE(partial.Send("GET /login.html"));
    // While they idle, everyone else is served.
    ExpectServesLogin();

    for (Client* client : {&silent, &partial}) {
        const Client::Reply reply = client->ReadToEof(10s);
        EXPECT_EQ(reply.data, "");
        EXPECT_TRUE(reply.Eof()) << "an idle connection must be closed after its deadline";
    }
    // Not at once: a slow client has its full time to send the request line.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    ExpectServesLogin();
    EXPECT_TRUE(server.WaitForStderrLine("framechat: 127.0.0.1 sent no request line in time; closed"));
}

TEST_F(ServerCore, TellsWhichAddressesToOpenLoopbackLast) {
    const std::string port = std::to_string(Port());
    ASSERT_TRUE(server.WaitForStderrLine("framechat: open http://127.0.0.1:" + port + "/ in a browser on this machine"));
    const auto lines = server.StderrLines();
    std::vector<std::string> open;
    for (const auto& line : lines)
        if (line.starts_with("framechat: open http://")) open.push_back(line);
    bool loopbackSeen = false;
    for (const auto& line : open) {
        const bool loopback = line.ends_with("on this machine");
        EXPECT_FALSE(loopbackSeen && !loopback) << "loopback comes last: " << line;
        loopbackSeen = loopbackSeen || loopback;
        EXPECT_NE(line.find(":" + port + "/"), std::string::npos) << line;
    }
}

// A Turkish locale lower-cases "I" to a dotless i; page names must not follow it.
TEST(LocaleIndependentRouting, CapitalPageNamesRouteUnderATurkishLocale) {
    char folder[] = "/tmp/framechat-locale-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string command = std::string("localedef -i tr_TR -f UTF-8 ") + folder + "/tr_TR.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "localedef cannot build tr_TR.UTF-8 here";
    }
    ServerProcess server(fixture::Pages());
    server.SetEnvironment("LOCPATH", folder);
    server.SetEnvironment("LC_ALL", "tr_TR.UTF-8");
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    EXPECT_EQ(Exchange(server.Port(), fixture::Get("/LOGIN.HTML")).data, kHeader + fixture::kLogin);
    EXPECT_EQ(Exchange(server.Port(), fixture::Get("/BANNER.HTML")).data,
              kHeader + "banner name=[]\n<select>\n</select>\n");
    EXPECT_EQ(server.Stop(), 0);
    std::filesystem::remove_all(folder);
}

class TracedServer : public ServerTest {
protected:
    TracedServer() : ServerTest(fixture::Pages(), {"--trace"}) {}
};

TEST_F(TracedServer, WritesTraceMessagesToStandardError) {
    EXPECT_EQ(Get("/x.html").data, fixture::kNotFound);
    EXPECT_TRUE(server.WaitForStderrLine("trace: Request for x.html Assigned index 1"));
    EXPECT_TRUE(server.WaitForStderrLine("trace: Oops couldnt find page x.html for 127.0.0.1"));
}

// A connection that fails says why, with the system's own reason. A peer resetting is how browsers
// often leave, so it is traced but does not trouble the operator.
TEST_F(TracedServer, TracesWhyAConnectionFailedAndLeavesAPeersResetOutOfTheNotices) {
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(peer, "GET /log", 8, MSG_NOSIGNAL), 8);
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    EXPECT_TRUE(server.WaitForStderrLine("trace: Index 1 failed: recv: ECONNRESET (Connection reset by peer)"));
    EXPECT_EQ(Get("/login.html").data, kHeader + fixture::kLogin);
    for (const std::string& line : server.StderrLines()) {
        if (line.starts_with("framechat: ")) {
            EXPECT_EQ(line.find("failed"), std::string::npos) << "a reset is no notice: " << line;
        }
    }
}

// A socket listening on every interface at `port` (0: any free one), or -1 when it is taken.
int HoldPort(uint16_t port) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(holder, 1) != 0) {
        if (holder >= 0) ::close(holder);
        return -1;
    }
    return holder;
}

uint16_t HeldPort(int holder) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The port the line suggests with "--port N is free now", or 0.
int SuggestedPort(const std::string& line) {
    const size_t end = line.find(" is free now");
    const size_t start = line.rfind("--port ", end);
    if (end == std::string::npos || start == std::string::npos) return 0;
    return std::atoi(line.c_str() + start + 7);
}

TEST(ServerCommandLine, ExitsWithStatusOneWhenThePortIsTakenAndSuggestsAnotherOne) {
    // Any port, and the port that is suggested first when it is free.
    std::vector<int> holders = {HoldPort(0)};
    if (const int usual = HoldPort(8080); usual >= 0) holders.push_back(usual);
    for (const int holder : holders) {
        ASSERT_GE(holder, 0);
        const uint16_t port = HeldPort(holder);
        SCOPED_TRACE("port " + std::to_string(port));
        ServerProcess server(fixture::Pages(), {}, port);
        std::string error;
        EXPECT_FALSE(server.Start(error));
        EXPECT_EQ(server.Stop(), 1);
        const std::vector<std::string> lines = server.StderrLines();
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines.front();
        EXPECT_NE(line.find("port " + std::to_string(port) + ": "), std::string::npos) << line;
        EXPECT_NE(line.find("--port 0"), std::string::npos) << line;
        const int suggested = SuggestedPort(line);
        EXPECT_NE(suggested, int(port)) << line;
        if (suggested != 0) {
            EXPECT_NE(line.find("--port " + std::to_string(suggested) + " is free now"), std::string::npos) << line;
        }
    }
    for (const int holder : holders) ::close(holder);
}

// No thread of the process can take a stop signal, so none can sit on one, and no handler runs
// for them: they wait for the room's reader (neither ignored, which would drop them, nor caught).
// Every thread counts, the store's, the loops' and Qt's: `threads` is the least there must be.
void ExpectOnlyTheReaderTakesTheStopSignals(pid_t pid, size_t threads) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    size_t seen = 0;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
        const std::optional<unsigned long long> blocked = MaskLine(task.path() / "status", "SigBlk:");
        ASSERT_TRUE(blocked.has_value()) << task.path();
        ++seen;
        for (const int signal : {SIGINT, SIGTERM})
            EXPECT_TRUE(HasSignal(*blocked, signal)) << "thread " << task.path().filename() << " may take " << signal;
    }
    EXPECT_GE(seen, threads);
    const std::optional<unsigned long long> caught = MaskLine(proc / "status", "SigCgt:");
    const std::optional<unsigned long long> ignored = MaskLine(proc / "status", "SigIgn:");
    ASSERT_TRUE(caught && ignored);
    for (const int signal : {SIGINT, SIGTERM}) {
        EXPECT_FALSE(HasSignal(*caught, signal)) << "a handler for " << signal;
        EXPECT_FALSE(HasSignal(*ignored, signal)) << signal << " is ignored";
    }
}

// With its store open, which has a thread of its own, and with each loop on its own.
TEST(ServerSignals, NoThreadTakesTheStopSignalsAndEitherEndsTheRoom) {
    char folder[] = "/tmp/framechat-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ServerProcess server(fixture::Pages(), {"--state-dir", folder});
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        ExpectOnlyTheReaderTakesTheStopSignals(server.Pid(), size_t(fixture::Loops() > 1 ? fixture::Loops() + 1 : 1));
        EXPECT_EQ(Exchange(server.Port(), fixture::Get("/login.html")).data, kHeader + fixture::kLogin);
        EXPECT_EQ(server.End(signal), 0);
        EXPECT_TRUE(server.WaitForStderrLine("framechat: shutting down; 0 streams ended"));
    }
    std::filesystem::remove_all(folder);
}

// The browser at start begins as a program started from a shell would: nothing the server
// blocks or ignores carries over to it. A stand-in browser writes down its own signal state.
TEST(ServerSignals, TheBrowserAtStartGetsTheSignalsBackAtTheirDefaults) {
    char folder[] = "/tmp/framechat-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string browser = std::string(folder) + "/browser";
    const std::string record = std::string(folder) + "/status";
    // Read by the shell's builtins alone: a command it started would find the shell in the middle
    // of a fork, with every signal blocked for the while.
    std::ofstream(browser) << "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done </proc/$$/status >\"$0.part\"\n"
                              "mv \"$0.part\" \"" << record << "\"\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    ServerProcess server(fixture::Pages(), {"--browser", browser});
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); }));
    ExpectSignalsAtTheirDefaults(record);
    EXPECT_EQ(server.Stop(), 0);
    std::filesystem::remove_all(folder);
}

// The cores in a /proc status list ("0-3,6"), sorted.
std::vector<int> CoreList(const std::string& text) {
    std::vector<int> cores;
    std::stringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        const size_t dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int core = first; core <= last; ++core) cores.push_back(core);
    }
    return cores;
}

// Each thread's name and the cores it may run on.
std::map<std::string, std::vector<int>> ThreadCores(pid_t pid) {
    std::map<std::string, std::vector<int>> cores;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (task.path().filename() == std::to_string(pid)) name = "room";
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Cpus_allowed_list:")) cores[name] = CoreList(line.substr(line.find_first_not_of(" \t", 18)));
    }
    return cores;
}

// Pinned, each loop stays on one core, a different one for each while there are cores enough,
// and the room's thread keeps every core the server may use; unpinned, no loop is held to one.
TEST(ServerLoops, PinnedEachLoopStaysOnACoreOfItsOwn) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "--pin-loops" : "unpinned");
        std::vector<std::string> args{"--loops", "3"};
        if (pinned) args.push_back("--pin-loops");
        ServerProcess server(fixture::Pages(), args);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        const std::map<std::string, std::vector<int>> cores = ThreadCores(server.Pid());
        ASSERT_EQ(cores.count("room"), 1u);
        const std::vector<int>& all = cores.at("room");
        ASSERT_FALSE(all.empty());
        for (int loop = 0; loop < 3; ++loop) {
            const std::string name = "loop " + std::to_string(loop + 1);
            ASSERT_EQ(cores.count(name), 1u) << name;
            if (!pinned) {
                EXPECT_EQ(cores.at(name), all) << name;
                continue;
            }
            const int expected = all.size() > 3 ? all[size_t(loop) + 1] : all[size_t(loop) % all.size()];
            EXPECT_EQ(cores.at(name), std::vector<int>{expected}) << name;
        }
        EXPECT_EQ(server.Stop(), 0);
    }
}

// Stopped the moment it listens, again and again: each time it ends, with status 0.
TEST(ServerStop, EndsOnSigtermRightAfterStartEveryTime) {
    for (int cycle = 0; cycle < 30; ++cycle) {
        SCOPED_TRACE(cycle);
        ServerProcess server(fixture::Pages(), {});
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        ASSERT_EQ(server.Stop(), 0);
    }
}

TEST_F(ServerCore, SaysItRunsWithoutAWindowAndHowToStop) {
    EXPECT_TRUE(server.WaitForStderrLine("framechat: running without a window (--headless); press Ctrl+C to stop"));
}

// framechat on a display, without --headless: framechat-window takes its place when it is beside
// it, in the same process (so SIGTERM still ends the room with status 0); without it, or when it
// cannot start, the room runs without a window and says why. The window's program takes the stop
// signals as the server does, from the blocked state the hand-over keeps. The display is Qt's
// offscreen one, and the browser that a window opens is a file that does not exist.
TEST(WindowProgram, TakesOverOnADisplayOrTheRoomSaysWhyThereIsNoWindow) {
    enum class Beside { Program, Nothing, FileThatIsNoProgram };
    struct Row {
        Beside beside;
        std::string line;
        int stop = SIGTERM;
    };
    const std::string windowed = "framechat: running with its window; close the window or press Ctrl+C to stop";
    const Row rows[] = {
        {Beside::Program, windowed},
        {Beside::Program, windowed, SIGINT},
        {Beside::Nothing,
         "framechat: running without a window (the window is framechat-window, which is not installed); press "
         "Ctrl+C to stop"},
        {Beside::FileThatIsNoProgram,
         "framechat: running without a window (cannot start framechat-window: Permission denied); press Ctrl+C "
         "to stop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line + " stopped by " + std::to_string(row.stop));
        PageFiles pages = fixture::Pages();
        if (row.beside == Beside::FileThatIsNoProgram) pages["framechat-window"] = "not a program";
        ServerProcess server(pages, {"--browser", "/nonexistent/browser"});
        server.LeaveHeadlessOut();
        server.SetEnvironment("QT_QPA_PLATFORM", "offscreen");
        if (row.beside == Beside::Program) server.PlaceBeside(FRAMECHAT_WINDOW_EXE);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        EXPECT_TRUE(server.WaitForStderrLine(row.line));
        EXPECT_EQ(Exchange(server.Port(), fixture::Get("/login.html")).data, kHeader + fixture::kLogin);
        if (row.beside == Beside::Program) ExpectOnlyTheReaderTakesTheStopSignals(server.Pid(), 1);
        EXPECT_EQ(server.End(row.stop), 0);
    }
}

}  // namespace
