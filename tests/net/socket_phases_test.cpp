// A connection slot's phases: where each way a connection ends leaves its slot, that the pool's
// record of busy slots follows, and that the slot takes the next connection from there. Under the
// sanitizer build every move along the way is also checked against the slot's table.
#include "server_fixture.h"

#include <algorithm>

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
    ASSERT_TRUE(Eventually([&] { return sock.CurrentPhase() == c.expected; }))
        << "phase " << int(sock.CurrentPhase());
    EXPECT_EQ(sock.Serial(), serial);
    EXPECT_EQ(sock.WhyFailed(), c.whyFailed);
    EXPECT_EQ(form.wServer.LowestFreeSlot(), slot) << "a slot that ended is free for the pool";

    if (c.replyArrivesWhole) {
        std::string got;
        bool eof = false;
        ASSERT_TRUE(Eventually([&] {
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

// One slot of a control array whose events do nothing, so it moves only by what the test and its
// peer do: every phase it passes through can be seen, and so can every notice.
class BareSlot : private SocketEvents {
public:
    explicit BareSlot(SocketLimits limits = ShortLimits())
        : slots_(*this, limits, [this](std::string_view line) { notices.emplace_back(line); }) {
        slots_.Load();
    }
    ~BareSlot() override {
        for (int fd : peers_) ::close(fd);
    }

    SocketControl& Sock() { return slots_(1); }
    int Peer() const { return peers_.back(); }
    // Descriptors the slot and the lingering close hold: none once a connection has ended whole.
    size_t Descriptors() const { return slots_.OpenDescriptors(); }
    // The slot adopts a new loopback connection, as the pool has it do.
    void AcceptNew() {
        constexpr int kBuffer = 64 * 1024;
        int peer = -1;
        int server = -1;
        ASSERT_TRUE(loopback::Pair(peer, server, {{}, kBuffer}));
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
        peers_.push_back(peer);
        Sock().Accept(server, "127.0.0.1");
    }
    // The peer ends its side, and the slot sees it.
    void PeerEnds() {
        ::shutdown(Peer(), SHUT_WR);
        EXPECT_TRUE(Eventually([&] { return Sock().CurrentPhase() == Phase::PeerClosed; }));
    }

private:
    void wServer_DataArrival(int16_t, int64_t) override {}
    void wServer_SendComplete(int16_t) override {}

    ControlArray slots_;
    std::vector<int> peers_;

public:
    std::vector<std::string> notices;
};

struct Move {
    Phase from, to;
    const char* how;
    void (*reach)(BareSlot&);  // from a slot that has never held a connection to `from`
    void (*act)(BareSlot&);    // from `from` to `to`
};

void PrintTo(const Move& m, std::ostream* os) { *os << m.how; }

void ToGathering(BareSlot& s) { s.AcceptNew(); }
void ToServing(BareSlot& s) {
    s.AcceptNew();
    s.Sock().StopGathering();
}
void ToPeerClosed(BareSlot& s) {
    ToServing(s);
    s.PeerEnds();
}
void ToClosed(BareSlot& s) {
    s.AcceptNew();
    s.Sock().Close();
}
void ToFailed(BareSlot& s) {
    ToServing(s);
    PassTheOutputLimit(s.Sock());
}

// Every move the slot's rule allows, each made to happen the way the server makes it happen.
const Move kMoves[] = {
    {Phase::Closed, Phase::Gathering, "AClosedSlotAcceptsAConnection", ToClosed, ToGathering},
    {Phase::Failed, Phase::Gathering, "AFailedSlotAcceptsAConnection", ToFailed, ToGathering},
    {Phase::Gathering, Phase::Serving, "TheRequestIsTaken", ToGathering,
     [](BareSlot& s) { (void)s.Sock().StopGathering(); }},
    {Phase::Gathering, Phase::PeerClosed, "ThePeerEndsItsSideWhileItsRequestArrives", ToGathering,
     [](BareSlot& s) { s.PeerEnds(); }},
    {Phase::Serving, Phase::PeerClosed, "ThePeerEndsItsSideWhileItIsServed", ToServing,
     [](BareSlot& s) { s.PeerEnds(); }},
    {Phase::Gathering, Phase::Closed, "ACloseWhileTheRequestArrives", ToGathering,
     [](BareSlot& s) { s.Sock().Close(); }},
    {Phase::Serving, Phase::Closed, "AStreamWhosePeerEndsItsSide", ToServing,
     [](BareSlot& s) {
         s.Sock().KeepAsStream();
         ::shutdown(s.Peer(), SHUT_WR);
     }},
    {Phase::PeerClosed, Phase::Closed, "ACloseAfterThePeerEndedItsSide", ToPeerClosed,
     [](BareSlot& s) { s.Sock().Close(); }},
    {Phase::Failed, Phase::Closed, "ACloseAfterAFailure", ToFailed, [](BareSlot& s) { s.Sock().Close(); }},
    {Phase::Gathering, Phase::Failed, "AResetWhileTheRequestArrives", ToGathering,
     [](BareSlot& s) { ResetPeer(s.Peer()); }},
    {Phase::Serving, Phase::Failed, "ASlowReaderCutOff", ToServing,
     [](BareSlot& s) { PassTheOutputLimit(s.Sock()); }},
    {Phase::PeerClosed, Phase::Failed, "AHalfClosedSlowReaderCutOff", ToPeerClosed,
     [](BareSlot& s) { PassTheOutputLimit(s.Sock()); }},
};

class SocketMoves : public testing::TestWithParam<Move> {};

TEST_P(SocketMoves, HappenAsTheRuleAllows) {
    const Move& m = GetParam();
    BareSlot slot;
    ASSERT_NO_FATAL_FAILURE(m.reach(slot));
    ASSERT_EQ(slot.Sock().CurrentPhase(), m.from);
    ASSERT_NO_FATAL_FAILURE(m.act(slot));
    EXPECT_TRUE(Eventually([&] { return slot.Sock().CurrentPhase() == m.to; }))
        << "phase " << int(slot.Sock().CurrentPhase());
    EXPECT_TRUE(SocketControl::MayMove(m.from, m.to));
}

INSTANTIATE_TEST_SUITE_P(Allowed, SocketMoves, testing::ValuesIn(kMoves),
                         [](const testing::TestParamInfo<Move>& info) { return std::string(info.param.how); });

// The whole table, every phase to every phase: the rule allows exactly the moves above, which
// all happen, and refuses the other thirteen, which would let a slot serve what is not its
// connection, read a peer that has ended, or hold a descriptor its phase denies.
TEST(SocketPhases, TheRuleAllowsExactlyTheMovesThatHappen) {
    constexpr Phase kPhases[] = {Phase::Closed, Phase::Gathering, Phase::Serving, Phase::PeerClosed, Phase::Failed};
    for (const Phase from : kPhases) {
        for (const Phase to : kPhases) {
            const bool happens = std::any_of(std::begin(kMoves), std::end(kMoves),
                                             [&](const Move& m) { return m.from == from && m.to == to; });
            EXPECT_EQ(SocketControl::MayMove(from, to), happens) << int(from) << " -> " << int(to);
        }
    }
}

// What the operator hears of a connection that ends badly: a cut-off says which limit, a reply
// lost in the lingering close says so, and a peer's reset, how browsers often leave, is no notice.
TEST(SocketNotices, SayWhyAndLeaveAPeersResetOut) {
    SocketLimits limits = ShortLimits();
    limits.stallLimit = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        void (*act)(BareSlot&);
        const char* notice;  // empty: none
    } rows[] = {
        {"a reset", [](BareSlot& s) { ResetPeer(s.Peer()); }, ""},
        {"a backlog past the limit", [](BareSlot& s) { PassTheOutputLimit(s.Sock()); },
         "127.0.0.1 let its queued output pass the limit; cut off as a slow reader"},
        {"a reply that stalls after the close",
         [](BareSlot& s) {
             QueueLargeReply(s.Sock());
             s.Sock().Close();
         },
         "127.0.0.1 made no progress reading its last reply; cut off as a slow reader"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BareSlot slot(limits);
        ASSERT_NO_FATAL_FAILURE(slot.AcceptNew());
        ASSERT_NO_FATAL_FAILURE(row.act(slot));
        const std::vector<std::string> expected = *row.notice ? std::vector<std::string>{row.notice} : std::vector<std::string>{};
        // Once the connection has given up its descriptor, whatever it had to say has been said.
        EXPECT_TRUE(Eventually([&] { return slot.Descriptors() == 0; }));
        EXPECT_EQ(slot.notices, expected);
    }
}

}  // namespace
