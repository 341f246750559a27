// A failed call's reason names the call, the errno and the system's words, and stays readable for
// an errno the system has no name for.
#include "net/failure_reason.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(FailureReason, NamesTheCallTheErrnoAndTheSystemsWords) {
    const struct {
        const char* call;
        int error;
        const char* reason;
    } rows[] = {
        {"recv", ECONNRESET, "recv: ECONNRESET (Connection reset by peer)"},
        {"epoll_ctl", ENOMEM, "epoll_ctl: ENOMEM (Cannot allocate memory)"},
        {"sendmsg", 4242, "sendmsg: errno 4242 (Unknown error 4242)"},
    };
    for (const auto& row : rows) EXPECT_EQ(FailureReason(row.call, row.error), row.reason);
}

TEST(FailureReason, OnlyAPeerThatLeftAbruptlyIsLeftOutOfTheNotices) {
    for (const int error : {ECONNRESET, EPIPE, ECONNABORTED}) EXPECT_TRUE(PeerLeftAbruptly(error)) << error;
    for (const int error : {ENOMEM, EIO, ETIMEDOUT, EBADF}) EXPECT_FALSE(PeerLeftAbruptly(error)) << error;
}

}  // namespace
