// Which slot a new connection takes: the lowest one without a live connection, a new one only when
// all are busy, and none at all at the limit, where the connection is refused and the server
// runs on.
#include "server_fixture.h"

namespace {

constexpr int16_t kTestLimit = 3;

class ConnectionPoolTest : public ServerFixture {
protected:
    ConnectionPoolTest() : ServerFixture(kTestLimit) {}
};

TEST_F(ConnectionPoolTest, TakesTheLowestFreeSlotAndGrowsByOne) {
    Connect();
    EXPECT_EQ(NewestSlot(), 1);
    EXPECT_EQ(form.wServer.UBound(), 1);
    EXPECT_EQ(form.wServer(0).Serial(), 0u) << "the template never carries a connection";

    Connect();
    EXPECT_EQ(NewestSlot(), 2);

    form.wServer(1).Close();
    Connect();
    EXPECT_EQ(NewestSlot(), 1);
    EXPECT_EQ(form.wServer.UBound(), 2);
}

TEST_F(ConnectionPoolTest, ASlotWhosePeerClosedItsSideIsFree) {
    Connect();
    const int secondPeer = Connect();
    form.wServer(2).StopGathering();  // as for a stream: its request was taken, the reply stays open
    ::shutdown(secondPeer, SHUT_WR);
    ASSERT_TRUE(SpinUntil([&] { return form.wServer(2).State() == SocketControl::kStateClosing; }));
    const uint64_t before = form.wServer(2).Serial();

    Connect();
    EXPECT_EQ(NewestSlot(), 2);
    EXPECT_GT(form.wServer(2).Serial(), before);
    EXPECT_EQ(form.wServer(2).State(), SocketControl::kStateConnected);
}

TEST_F(ConnectionPoolTest, RefusesAtTheLimitAndServesOn) {
    for (int i = 0; i < kTestLimit; ++i) Connect();
    const int refused = Connect();
    EXPECT_EQ(form.wServer.UBound(), kTestLimit);
    char byte;
    EXPECT_EQ(::recv(refused, &byte, 1, 0), 0) << "the refused connection is closed at once";

    form.wServer(2).Close();
    Connect();
    EXPECT_EQ(NewestSlot(), 2);
}

}  // namespace
