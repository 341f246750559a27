// A server that is fed loopback connections directly instead of through its listener, so a test decides
// exactly which connections exist and what their peers do.
#pragma once

#include "eventually.h"
#include "loopback.h"
#include "server/form1.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

class ServerFixture : public testing::Test {
protected:
    static ServerOptions Options(int16_t maxSlots = ControlArray::kMaxIndex, SocketLimits limits = {}) {
        ServerOptions options;
        options.port = 0;
        options.startBrowser = false;
        options.maxSlots = maxSlots;
        options.limits = limits;
        return options;
    }

    explicit ServerFixture(ServerOptions options = Options()) : form(std::move(options)) {}

    ~ServerFixture() override {
        for (int fd : peers) ::close(fd);
    }

    // Hands the server a new loopback connection; returns the test's end of it. Both ends get
    // small buffers, so a reply of a few hundred kilobytes has to wait for its reader.
    int Connect() {
        constexpr int kBuffer = 64 * 1024;
        int peer = -1;
        int server = -1;
        EXPECT_TRUE(loopback::Pair(peer, server, {{}, kBuffer}));
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
        peers.push_back(peer);
        form.wListen_ConnectionRequest(server);
        return peer;
    }

    // The slot that took the newest connection.
    int16_t NewestSlot() {
        int16_t newest = 0;
        for (int16_t i = 1; i <= form.wServer.UBound(); ++i)
            if (form.wServer(i).Serial() > form.wServer(newest).Serial()) newest = i;
        return newest;
    }

    // What a route does with a one-shot reply: queue it, wait until it is out and closed.
    QCoro::Task<> Reply(int16_t slot, std::string data, bool& done) {
        form.wServer(slot).SendData(data);
        co_await form.WaitForSentAndClosed(slot);
        done = true;
    }

    // Reads what is waiting on a peer; sets `eof` when the server has shut its side.
    static std::string Drain(int fd, bool& eof) {
        std::string got;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, size_t(n));
                continue;
            }
            eof = n == 0;
            return got;
        }
    }

    Form1 form;
    std::vector<int> peers;
};
