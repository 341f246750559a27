// What the program says at its start: how it runs and how to stop it, and the remedy for a port
// that cannot be used, which never names the port that failed.
#include "server/start_messages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace {

// With both flags false, noWindow fills the brackets: a reason is quoted as given, and an empty
// one gives the text about the two unset display variables. Closing the window is offered only
// when there is one.
TEST(RunningLine, SaysWhetherThereIsAWindowWhyAndHowToStop) {
    struct Row {
        bool windowed;
        bool headlessGiven;
        std::string noWindow;
        std::string line;
    };
    const std::string missing = "the window is framechat-window, which is not installed";
    const Row rows[] = {
        {true, false, "", "framechat: running with its window; close the window or press Ctrl+C to stop"},
        {false, true, "", "framechat: running without a window (--headless); press Ctrl+C to stop"},
        {false, false, "",
         "framechat: running without a window (no display: DISPLAY and WAYLAND_DISPLAY are unset); press Ctrl+C "
         "to stop"},
        {false, false, missing, "framechat: running without a window (" + missing + "); press Ctrl+C to stop"},
    };
    for (const Row& row : rows) EXPECT_EQ(RunningLine(row.windowed, row.headlessGiven, row.noWindow), row.line);
}

// A result of 0 means that there is no port to suggest. After port 80 fails, the suggestion is
// 8080 and not 81; after 3000, with 8080 busy, it is 8081.
TEST(PortToSuggest, IsTheFirstFreePortThatDidNotFail) {
    struct Row {
        uint16_t failed;
        std::set<uint16_t> busy;
        uint16_t suggested;
    };
    // The twenty ports from 8080 to 8099. With all of them busy, 8100 would still count as free,
    // so the expected 0 pins the end of the search.
    std::set<uint16_t> all;
    for (uint16_t port = 8080; port <= 8099; ++port) all.insert(port);
    const Row rows[] = {
        {80, {}, 8080},
        {8080, {}, 8081},  // free again a moment later, still not the one that failed
        {8080, {8080, 8081}, 8082},
        {3000, {8080}, 8081},
        {8081, all, 0},
    };
    for (const Row& row : rows) {
        const uint16_t suggested = PortToSuggest(row.failed, [&](uint16_t port) { return !row.busy.contains(port); });
        EXPECT_EQ(suggested, row.suggested) << row.failed;
    }
}

// A suggestion of 0 drops the port that is free now and leaves only --port 0. A given address is
// named before the port and adds the advice about an address of this machine.
TEST(CannotListenLine, NamesPortReasonAndRemedy) {
    struct Row {
        std::string address;
        int port;
        uint16_t suggestion;
        std::string line;
    };
    const Row rows[] = {
        {"", 8080, 8081,
         "framechat: cannot listen on port 8080: Address already in use. Choose another port: --port 8081 is free "
         "now, or --port 0 lets the system pick one."},
        {"", 80, 8080,
         "framechat: cannot listen on port 80: Permission denied. Choose another port: --port 8080 is free now, or "
         "--port 0 lets the system pick one (ports below 1024 need administrator rights)."},
        {"::1", 8080, 0,
         "framechat: cannot listen on address ::1 port 8080: Address already in use. Choose another port: --port 0 "
         "lets the system pick a free one, or an address of this machine."},
    };
    for (const Row& row : rows) {
        const std::string reason = row.port == 80 ? "Permission denied" : "Address already in use";
        EXPECT_EQ(CannotListenLine(row.address, row.port, reason, row.suggestion), row.line);
    }
}

TEST(PortFreeNow, IsFalseForAPortThatIsListenedOn) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // The zeroed port asks the system for a free one, so the test cannot collide with a port
    // already in use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    EXPECT_FALSE(PortFreeNow("127.0.0.1", port));
    // An empty address stands for every interface, so a listener on loopback alone is enough to
    // make the port count as taken.
    EXPECT_FALSE(PortFreeNow("", port));
    ::close(holder);
    // The holder never had a connection, so closing it frees the port at once.
    EXPECT_TRUE(PortFreeNow("127.0.0.1", port));
}

}  // namespace
