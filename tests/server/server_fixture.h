// A server that is fed connections from socket pairs instead of a listener, so a test decides
// exactly which connections exist and what their peers do.
#pragma once

#include "server/form1.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

class ServerFixture : public testing::Test {
protected:
    static ServerOptions Options(int16_t maxSlots) {
        ServerOptions options;
        options.port = 0;
        options.startBrowser = false;
        options.maxSlots = maxSlots;
        return options;
    }

    explicit ServerFixture(int16_t maxSlots = ControlArray::kMaxIndex) : form(Options(maxSlots)) {}

    ~ServerFixture() override {
        for (int fd : peers) ::close(fd);
    }

    // Hands the server a new connection; returns the test's end of it.
    int Connect() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        peers.push_back(ends[1]);
        form.wListen_ConnectionRequest(ends[0]);
        return ends[1];
    }

    // The slot that took the newest connection.
    int16_t NewestSlot() {
        int16_t newest = 0;
        for (int16_t i = 1; i <= form.wServer.UBound(); ++i)
            if (form.wServer(i).Serial() > form.wServer(newest).Serial()) newest = i;
        return newest;
    }

    // Spins the event loop until the condition holds or five seconds have passed.
    static bool SpinUntil(const std::function<bool()>& condition) {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > 5000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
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
