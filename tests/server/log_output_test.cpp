// A log output that other threads' lines reach: every line goes out whole and in the order each
// thread made it, also while the descriptor is full and the output writes it piece by piece.
#include "server/log_output.h"
#include "server/mailbox.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(LogOutput, AnotherThreadsLinesGoOutWholeAndInOrderPastAFullPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // full after a few lines: the output writes in pieces
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    constexpr int kLines = 20000;  // 0.6 MB: the reader keeps up, so no line is dropped
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "request: " + std::to_string(i) + " - 10.0.0.1 login.html\n";

    std::string got;
    {
        LogOutput room(fds[1]);
        Mailbox roomThread;  // as the server hands work to the room's thread
        std::thread loop([&] {
            LogOutput mine(-1);
            mine.Forward(room, [&roomThread](std::function<void()> work) { roomThread.Post(std::move(work)); });
            for (int i = 0; i < kLines; ++i) mine.Write("request: " + std::to_string(i) + " - 10.0.0.1 login.html\n");
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buffer[65536];
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
        }
        loop.join();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "a line lost, cut or out of order";
}

}  // namespace
