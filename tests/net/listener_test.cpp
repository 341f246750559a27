// Listeners that share one bound socket, as the connection loops do: one that gives way leaves
// the waiting connections to the others, and takes them itself when no other does in time.
#include "net/listener.h"
#include "net/socket_limits.h"

#include "eventually.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>
#include <vector>

namespace {

struct Counted {
    Listener listener;
    int accepted = 0;
    std::chrono::steady_clock::time_point lastAccepted;

    Counted() {
        listener.ConnectionRequest = [this](intptr_t fd, std::string) {
            ::close(int(fd));
            ++accepted;
            lastAccepted = std::chrono::steady_clock::now();
        };
    }
};

std::vector<int> ConnectMany(uint16_t port, int count) {
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) clients.push_back(loopback::Connect(port));
    return clients;
}

// Lets the event loop run for `time`.
void RunEventsFor(std::chrono::milliseconds time) { (void)Eventually([] { return false; }, time); }

void CloseAll(const std::vector<int>& clients) {
    for (const int fd : clients)
        if (fd >= 0) ::close(fd);
}

TEST(SharedListeners, OneThatGivesWayLeavesTheConnectionsToTheOther) {
    Counted bound, other;
    bound.listener.LocalAddress = "127.0.0.1";
    ASSERT_TRUE(bound.listener.Listen());
    ASSERT_TRUE(other.listener.ListenWith(bound.listener));
    bound.listener.GiveWay = [] { return true; };
    const std::vector<int> clients = ConnectMany(bound.listener.ListeningPort(), 20);
    EXPECT_TRUE(Eventually([&] { return other.accepted == 20; })) << other.accepted;
    EXPECT_EQ(bound.accepted, 0);
    CloseAll(clients);
}

// Also after it gave way before: the time it gives way counts from when connections wait.
TEST(SharedListeners, OneThatGivesWayTakesWhatNoOtherTakesInTime) {
    Counted bound, other;
    bound.listener.LocalAddress = "127.0.0.1";
    ASSERT_TRUE(bound.listener.Listen());
    ASSERT_TRUE(other.listener.ListenWith(bound.listener));
    bound.listener.GiveWay = [] { return true; };
    const std::vector<int> earlier = ConnectMany(bound.listener.ListeningPort(), 5);
    ASSERT_TRUE(Eventually([&] { return other.accepted == 5; })) << other.accepted;
    RunEventsFor(kGiveWayLimit * 4);
    other.listener.LeaveAccepting();  // from now on the other takes nothing
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> clients = ConnectMany(bound.listener.ListeningPort(), 3);
    EXPECT_TRUE(Eventually([&] { return bound.accepted == 3; })) << bound.accepted;
    EXPECT_GE(bound.lastAccepted - start, kGiveWayLimit);
    EXPECT_EQ(other.accepted, 5);
    CloseAll(earlier);
    CloseAll(clients);
}

}  // namespace
