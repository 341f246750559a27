// A connection slot's phases: where each way a connection ends leaves its slot, that the pool's
// record of busy slots follows, and that the slot takes the next connection from there. Under the
// sanitizer build every move along the way is also checked against the slot's table.
#include "server_fixture.h"

namespace {

using Phase = SocketControl::Phase;

// More than the fixture's connections buffer, so something stays queued in the server.
const std::string kLargeReply(600 * 1024, 'x');

SocketLimits ShortLimits() {
    SocketLimits limits;
    limits.requestDeadline = std::chrono::milliseconds(200);
    limits.outputLimit = 64 * 1024;
    return limits;
}

struct EndCase {
    const char* name;
    // What the server and the peer do to a connection that has just been accepted.
    void (*act)(SocketControl& sock, int peer);
    Phase expected;
    // The peer still gets kLargeReply whole, and then the end.
    bool replyArrivesWhole = false;
    // What the slot records as the reason it failed or was cut off; empty for an orderly end.
    const char* whyFailed = "";
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

void QueueLargeReply(SocketControl& sock) {
    sock.StopGathering();
    sock.SendData(kLargeReply);
    ASSERT_TRUE(sock.HasQueuedOutput());
}

// The peer resets the connection, as a browser does that closes with something unread. Its
// number is taken at once by a socket of no connection, which the fixture closes in its place.
void ResetPeer(int peer) {
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::dup2(placeholder, peer);  // closes the peer, which sends the reset
    ::close(placeholder);
}

// A backlog past the output limit on top of the large reply.
void PassTheOutputLimit(SocketControl& sock) {
    QueueLargeReply(sock);
    const std::string line(1000, 'l');
    for (size_t sent = 0; sent <= ShortLimits().outputLimit && sock.Open(); sent += line.size()) sock.SendData(line);
}

const EndCase kEndCases[] = {
    {"APeerThatLeavesWithoutAskingIsClosed", [](SocketControl&, int peer) { ::shutdown(peer, SHUT_WR); },
     Phase::Closed},
    {"AOneShotPeerThatEndsItsSideIsPeerClosed",
     [](SocketControl& sock, int peer) {
         sock.StopGathering();
         ::shutdown(peer, SHUT_WR);
     },
     Phase::PeerClosed},
    {"AStreamWhosePeerEndsItsSideIsClosed",
     [](SocketControl& sock, int peer) {
         sock.StopGathering();
         sock.KeepAsStream();
         ::shutdown(peer, SHUT_WR);
     },
     Phase::Closed},
    {"ACloseWithOutputQueuedIsClosedAndTheReplyLingers",
     [](SocketControl& sock, int) {
         QueueLargeReply(sock);
         sock.Close();
     },
     Phase::Closed, true},
    {"ASlowReaderCutOffIsFailed",
     [](SocketControl& sock, int) { PassTheOutputLimit(sock); }, Phase::Failed, false,
     "let its queued output pass the limit"},
    {"ASlowReaderCutOffAndThenClosedIsClosed",
     [](SocketControl& sock, int) {
         PassTheOutputLimit(sock);
         sock.Close();
     },
     Phase::Closed, false, "let its queued output pass the limit"},
    {"APeerThatResetsWhileItsRequestArrivesIsFailed", [](SocketControl&, int peer) { ResetPeer(peer); },
     Phase::Failed, false, "recv: ECONNRESET (Connection reset by peer)"},
    {"AStreamWhosePeerResetsIsFailed",
     [](SocketControl& sock, int peer) {
         sock.StopGathering();
         sock.KeepAsStream();
         ResetPeer(peer);
     },
     Phase::Failed, false, "recv: ECONNRESET (Connection reset by peer)"},
    {"ARequestThatNeverComesIsClosedAtTheDeadline", [](SocketControl&, int) {}, Phase::Closed},
};

class SocketPhasesTest : public ServerFixture, public testing::WithParamInterface<EndCase> {
protected:
    SocketPhasesTest() : ServerFixture(Options(ControlArray::kMaxIndex, ShortLimits())) {}
};

TEST_P(SocketPhasesTest, EndsInItsPhaseAndTakesTheNextConnection) {
    const EndCase& c = GetParam();
    const int peer = Connect();
    const int16_t slot = NewestSlot();
    SocketControl& sock = form.wServer(slot);
    ASSERT_EQ(sock.CurrentPhase(), Phase::Gathering);
    const uint64_t serial = sock.Serial();

    c.act(sock, peer);
    ASSERT_TRUE(SpinUntil([&] { return sock.CurrentPhase() == c.expected; }))
        << "phase " << int(sock.CurrentPhase());
    EXPECT_EQ(sock.Serial(), serial);
    EXPECT_EQ(sock.WhyFailed(), c.whyFailed);
    EXPECT_EQ(form.wServer.LowestFreeSlot(), slot) << "a slot that ended is free for the pool";

    if (c.replyArrivesWhole) {
        std::string got;
        bool eof = false;
        ASSERT_TRUE(SpinUntil([&] {
            got += Drain(peer, eof);
            return eof;
        }));
        EXPECT_EQ(got.size(), kLargeReply.size());
    }

    Connect();
    EXPECT_EQ(NewestSlot(), slot);
    EXPECT_EQ(sock.CurrentPhase(), Phase::Gathering);
    EXPECT_EQ(sock.State(), SocketState::Connected);
    EXPECT_GT(sock.Serial(), serial);
    EXPECT_EQ(sock.WhyFailed(), "") << "the next connection starts with no failure of its own";
}

INSTANTIATE_TEST_SUITE_P(Ends, SocketPhasesTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Moves that would let a slot serve what is not its connection, or read a peer that has ended.
TEST(SocketPhases, MovesThatMustNotHappen) {
    const struct {
        Phase from, to;
        const char* why;
    } rows[] = {
        {Phase::Serving, Phase::Gathering, "a connection takes one request"},
        {Phase::PeerClosed, Phase::Serving, "a peer that has ended its side is not read again"},
        {Phase::PeerClosed, Phase::Gathering, "an open slot is closed before it takes a connection"},
        {Phase::Gathering, Phase::Gathering, "an open slot is closed before it takes a connection"},
        {Phase::Closed, Phase::Serving, "no request without a connection"},
        {Phase::Failed, Phase::Serving, "a failed connection is never served"},
        {Phase::Closed, Phase::PeerClosed, "only a connection has a peer"},
        {Phase::Closed, Phase::Failed, "only a descriptor can fail"},
        {Phase::Failed, Phase::Failed, "a descriptor fails once"},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(SocketControl::MayMove(row.from, row.to))
            << int(row.from) << " -> " << int(row.to) << ": " << row.why;
}

}  // namespace
