// The waits when replies overlap: each one-shot reply's connection is closed after its own send,
// whatever order the peers read in, and a stream stays open.
#include "server_fixture.h"

namespace {

// More than the fixture's connections buffer, so the reply must wait for its reader.
const std::string kLargeReply(600 * 1024, 'x');

using WaitsTest = ServerFixture;

TEST_F(WaitsTest, OverlappingRepliesEachCloseAfterTheirOwnSend) {
    constexpr int kReplies = 3;
    int peer[kReplies];
    int16_t slot[kReplies];
    bool done[kReplies] = {};
    for (int i = 0; i < kReplies; ++i) {
        peer[i] = Connect();
        slot[i] = NewestSlot();
        Reply(slot[i], kLargeReply, done[i]);
    }
    const int streamPeer = Connect();
    const int16_t streamSlot = NewestSlot();
    form.wServer(streamSlot).SendData("opening");
    form.WaitForSendComplete(streamSlot);

    for (int i : {2, 0, 1}) {
        std::string got;
        bool eof = false;
        // The peer may see the end before the route is resumed, which is queued after the close.
        ASSERT_TRUE(Eventually([&] {
            got += Drain(peer[i], eof);
            return eof && done[i];
        })) << "reply " << i << " was never closed, or its wait never ended";
        EXPECT_EQ(got.size(), kLargeReply.size());
        EXPECT_EQ(form.wServer(slot[i]).State(), SocketState::Closed);
        for (int j = 0; j < kReplies; ++j) {
            if (j != i && !done[j]) {
                EXPECT_EQ(form.wServer(slot[j]).State(), SocketState::Connected);
            }
        }
    }

    bool eof = false;
    EXPECT_EQ(Drain(streamPeer, eof), "opening");
    EXPECT_FALSE(eof);
    EXPECT_EQ(form.wServer(streamSlot).State(), SocketState::Connected);
}

TEST_F(WaitsTest, AWaitEndsWhenItsConnectionFails) {
    const int peer = Connect();
    const int16_t slot = NewestSlot();
    bool done = false;
    Reply(slot, kLargeReply, done);
    ::close(peer);
    peers.clear();
    EXPECT_TRUE(Eventually([&] { return done; }));
}

TEST_F(WaitsTest, AReplyTheSystemTakesAtOnceClosesWithoutSuspending) {
    const int peer = Connect();
    const int16_t slot = NewestSlot();
    bool done = false;
    Reply(slot, "short", done);
    EXPECT_TRUE(done);
    std::string got;
    bool eof = false;
    EXPECT_TRUE(Eventually([&] {
        got += Drain(peer, eof);
        return eof;
    }));
    EXPECT_EQ(got, "short");
}

}  // namespace
