// Which slot a new connection takes: the lowest one without a live connection, a new one only when
// all are busy, and none at all at the limit, where the connection is refused and the server
// runs on.
#include "server_fixture.h"

#include "net/busy_slots.h"

namespace {

constexpr int16_t kTestLimit = 3;

class ConnectionPoolTest : public ServerFixture {
protected:
    ConnectionPoolTest() : ServerFixture(Options(kTestLimit)) {}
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
    ASSERT_TRUE(Eventually([&] { return form.wServer(2).State() == SocketState::Closing; }));
    const uint64_t before = form.wServer(2).Serial();

    Connect();
    EXPECT_EQ(NewestSlot(), 2);
    EXPECT_GT(form.wServer(2).Serial(), before);
    EXPECT_EQ(form.wServer(2).State(), SocketState::Connected);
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

namespace {

TEST(BusySlots, LowestFreeAcrossWordBoundaries) {
    struct Row {
        std::vector<int16_t> busy;
        int16_t upper;
        std::optional<int16_t> lowestFree;  // none when every slot is busy
    };
    auto range = [](int16_t from, int16_t to) {
        std::vector<int16_t> v;
        for (int i = from; i <= to; ++i) v.push_back(int16_t(i));
        return v;
    };
    const Row rows[] = {
        {{}, 0, std::nullopt},           // only the template
        {{}, 5, 1},
        {range(1, 63), 63, std::nullopt},
        {range(1, 63), 64, 64},          // the first slot of the second word
        {range(1, 64), 200, 65},
        {range(1, 127), 127, std::nullopt},
        {range(1, 127), 130, 128},
        {range(1, 32767), 32767, std::nullopt},
    };
    for (const Row& row : rows) {
        BusySlots table;
        for (int16_t i : row.busy) table.Set(i, true);
        EXPECT_EQ(table.LowestFree(row.upper), row.lowestFree) << row.busy.size() << " busy, upper " << row.upper;
    }
    BusySlots table;
    for (int16_t i = 1; i <= 130; ++i) table.Set(i, true);
    table.Set(100, false);
    EXPECT_EQ(table.LowestFree(130), 100);
    table.Set(100, true);
    table.Set(7, false);
    EXPECT_EQ(table.LowestFree(130), 7);
}

}  // namespace
