// A connection adopted by AcceptAndRead, which reads before the socket is watched: whatever that
// first read leaves to wait for (the rest of the request, the part of a reply the socket could
// not take at once) is watched from then on, so the reply still arrives whole and the
// connection ends.
#include "eventually.h"
#include "loopback.h"
#include "net/control_array.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string kRequest = "GET /login.html HTTP/1.1\r\n\r\n";
const std::string kLargeReply(600 * 1024, 'x');  // more than the sockets buffer: part stays queued

// Answers each whole request with the large reply and closes once it has gone out.
class Answering : private SocketEvents {
public:
    Answering() : slots_(*this, SocketLimits{}, [](std::string_view) {}) { slots_.Load(); }
    SocketControl& Sock() { return slots_(1); }

private:
    void wServer_DataArrival(int16_t index, int64_t) override {
        SocketControl& sock = slots_(index);
        if (sock.GetData().find("\r\n\r\n") == std::string::npos) return;
        sock.StopGathering(true);
        sock.SendData(kLargeReply);
        if (sock.HasQueuedOutput())
            sock.SetWaitMode(SocketControl::WaitMode::Close);
        else
            sock.Close();
    }
    void wServer_SendComplete(int16_t index) override {
        std::coroutine_handle<> none;
        if (slots_(index).TakeWait(none) == SocketControl::WaitMode::Close) slots_(index).Close();
    }

    ControlArray slots_;
};

struct ArrivalCase {
    const char* name;
    bool requestFirst;  // the whole request is there before the accept's read
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class AcceptAndRead : public testing::TestWithParam<ArrivalCase> {};

TEST_P(AcceptAndRead, WhatTheFirstReadLeavesIsWatched) {
    Answering server;
    constexpr int kBuffer = 64 * 1024;  // small buffers on both sides, so the reply cannot go at once
    int peer = -1, accepted = -1;
    ASSERT_TRUE(loopback::Pair(peer, accepted, {{}, kBuffer}));
    ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    const auto sendRequest = [peer] { return ::send(peer, kRequest.data(), kRequest.size(), 0) == ssize_t(kRequest.size()); };
    if (GetParam().requestFirst) {
        ASSERT_TRUE(sendRequest());
    }
    server.Sock().AcceptAndRead(accepted, "127.0.0.1");
    if (!GetParam().requestFirst) {
        ASSERT_TRUE(sendRequest());
    }

    std::string got;
    bool ended = false;
    EXPECT_TRUE(Eventually([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, size_t(n));
        ended = ::recv(peer, buffer, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        return ended;
    })) << "the connection never ended";
    EXPECT_EQ(got.size(), kLargeReply.size());
    EXPECT_FALSE(server.Sock().Open());
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, AcceptAndRead,
                         testing::Values(ArrivalCase{"RequestCameWithTheConnection", true},
                                         ArrivalCase{"RequestCameAfterIt", false}),
                         [](const testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

}  // namespace
