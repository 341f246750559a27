// A descriptor has one owner: it is closed exactly once, by whoever holds it last, and never
// while another owner may still use it.
#include "net/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends: two descriptors a test may close.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    int ends[2] = {-1, -1};
};

TEST(UniqueFd, ClosesOnceWhateverHandsItPasses) {
    Pipe pipe;
    const int a = pipe.ends[0];
    const int b = pipe.ends[1];
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        // The moved-from state is the contract under test.
        EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(second.Get(), a);
        EXPECT_TRUE(IsOpen(a)) << "a move hands the descriptor on without closing it";

        UniqueFd other(b);
        other = std::move(second);
        EXPECT_FALSE(IsOpen(b)) << "taking a new descriptor closes the one held";
        EXPECT_TRUE(IsOpen(a));
        UniqueFd& same = other;
        other = std::move(same);
        EXPECT_TRUE(IsOpen(a)) << "moving onto itself keeps the descriptor";
    }
    EXPECT_FALSE(IsOpen(a)) << "the last owner closes it";
}

TEST(UniqueFd, ReleaseGivesItUpAndResetClosesIt) {
    Pipe pipe;
    int released = -1;
    {
        UniqueFd held(pipe.ends[0]);
        released = held.Release();
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(IsOpen(released)) << "a released descriptor is the caller's";
    UniqueFd again(released);
    again.Reset(pipe.ends[1]);
    EXPECT_FALSE(IsOpen(released));
    EXPECT_TRUE(IsOpen(pipe.ends[1]));
    again.Reset();
    EXPECT_FALSE(IsOpen(pipe.ends[1]));
}

}  // namespace
