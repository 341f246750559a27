// A connection whose reader stops reading is cut off: once a backlog of sends passes the output
// limit at once, or when queued output makes no progress for the stall limit. Either way a wait on
// it ends, so nothing holds on to the slot.
#include "server_fixture.h"

#include <malloc.h>

#include <algorithm>
#include <memory>

namespace {

// More than the fixture's connections buffer, so something stays queued in the server.
const std::string kLargeReply(600 * 1024, 'x');

// A stall limit short enough to wait out.
SocketLimits ShortLimits() {
    SocketLimits limits;
    limits.stallLimit = std::chrono::milliseconds(1500);
    return limits;
}

class SlowReaderTest : public ServerFixture {
protected:
    SlowReaderTest() : ServerFixture(Options(ControlArray::kMaxIndex, ShortLimits())) {}
};

TEST_F(SlowReaderTest, ABacklogPastTheLimitCutsTheReaderOff) {
    Connect();
    const int16_t slot = NewestSlot();
    SocketControl& sock = form.wServer(slot);
    sock.SendData(kLargeReply);
    ASSERT_TRUE(sock.HasQueuedOutput());
    EXPECT_EQ(sock.State(), SocketState::Connected) << "one large reply may wait";
    const std::string line(1000, 'l');
    for (size_t sent = 0; sent <= form.wServer.Limits().outputLimit && sock.Open(); sent += line.size())
        sock.SendData(line);
    EXPECT_EQ(sock.State(), SocketState::Error);
}

// A stream that reads nothing is the last to hold every line the others have let go of, each a
// text of its own: short lines cost several times their bytes. It is cut before the memory it
// holds passes the limit, counted from the allocator itself.
TEST_F(SlowReaderTest, AReaderOfShortLinesIsCutBeforeItsQueueHoldsMoreMemoryThanTheLimit) {
    Connect();
    SocketControl& sock = form.wServer(NewestSlot());
    sock.StopGathering();
    const size_t before = mallinfo2().uordblks;
    size_t held = 0;
    int lines = 0;
    std::vector<Piece> pieces;
    while (sock.Open() && lines < 100000) {
        pieces.push_back(WholePiece(std::make_shared<const std::string>(std::to_string(lines++) + std::string(36, 'l'))));
        sock.SendPiecesNow(pieces);
        if (sock.Open()) held = std::max(held, mallinfo2().uordblks - before);
    }
    EXPECT_FALSE(sock.Open()) << "never cut after " << lines << " lines";
    EXPECT_LE(held, form.wServer.Limits().outputLimit) << lines << " lines were queued";
}

TEST_F(SlowReaderTest, NoProgressForTheStallLimitCutsTheReaderOff) {
    Connect();
    const int16_t slot = NewestSlot();
    form.wServer(slot).StopGathering();  // its request was taken: only the stall limit applies
    bool done = false;
    Reply(slot, kLargeReply, done);
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds stall = form.wServer.Limits().stallLimit;
    EXPECT_TRUE(Eventually([&] { return done; }, stall + std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, stall - std::chrono::seconds(1));
    EXPECT_EQ(form.wServer(slot).State(), SocketState::Error);
}

}  // namespace
