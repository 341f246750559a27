// Streams over real loopback connections: the order in which every stream sees what is published
// (one walk per turn, an opening's replay, an ending, a whisper's two parties), the walk that
// gathers texts after replies held for the store, a stream ended by
// the gone callback while a walk is under way, the gone callback itself, the keep-alive of each
// stream, and a reader that reads nothing cut off without holding up the others.
#include "http/streams.h"

#include "eventually.h"
#include "loopback.h"
#include "net/control_array.h"
#include "net/socket_control.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kHead = "H\r\n";
// What an ending adds to a stream whose open chunk holds `framed` bytes.
std::string Ending(size_t framed) { return std::string(ChunkFraming::kChunkSize - framed, ' ') + "\r\n0\r\n\r\n"; }

SharedText Text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

class NoEvents : public SocketEvents {
    void wServer_DataArrival(int16_t, int64_t) override {}
    void wServer_SendComplete(int16_t) override {}
};

class StreamsTest : public testing::Test {
protected:
    struct Peer {
        int fd = -1;
        SlotRef slot;
        std::string got;  // what it has read so far
        bool closed = false;
        bool reads = true;  // false: a reader that takes nothing
    };

    static SocketLimits Limits() {
        SocketLimits limits;
        limits.outputLimit = 256 * 1024;
        return limits;
    }

    ~StreamsTest() override {
        for (const Peer& peer : peers_) ::close(peer.fd);
    }

    // A connection whose request has been taken, as a stream's is; `receiveBuffer` small makes a
    // reader that soon stops taking anything.
    Peer& Connect(int receiveBuffer = 0) {
        Peer& peer = peers_.emplace_back();
        int server = -1;
        EXPECT_TRUE(loopback::Pair(peer.fd, server, {{}, receiveBuffer}));
        constexpr int kSendBuffer = 64 * 1024;  // a backlog soon stays in the server
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        ::fcntl(peer.fd, F_SETFL, O_NONBLOCK);
        SocketControl& sock = connections_.Load();
        sock.Accept(server, "127.0.0.1");
        sock.StopGathering();
        peer.slot = SlotRef::Of(sock);
        return peer;
    }
    Streams::Id Open(Peer& peer, Streams::Owner owner, std::vector<SharedText> replay = {}) {
        return streams_.Open(peer.slot, {kHead, Text("o"), 1}, replay, owner);
    }

    static void Read(Peer& peer) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                peer.closed = peer.closed || n == 0;
                return;
            }
            peer.got.append(buffer, size_t(n));
        }
    }
    // Waits, reading every peer at each ask, until `done` holds.
    bool SpinUntil(const std::function<bool()>& done) {
        return Eventually([&] {
            for (Peer& peer : peers_)
                if (peer.reads) Read(peer);
            return done();
        });
    }
    // Spins the loop for `ms`, reading every peer.
    void Spin(int ms) {
        QElapsedTimer clock;
        clock.start();
        (void)SpinUntil([&] { return clock.elapsed() >= ms; });
    }

    NoEvents events_;
    ControlArray connections_{events_, Limits(), [](std::string_view) {}};
    std::vector<Peer> peers_ = [] {
        std::vector<Peer> peers;
        peers.reserve(1024);  // the tests hold references
        return peers;
    }();
    // No keep-alive within a test's time, but in the one that asks for it.
    Streams streams_{connections_, {.keepAlive = std::chrono::minutes(10), .keepAliveText = nullptr, .share = 1, .workWaiting = {}}};
};

// One turn: a line for everyone, a whisper between 1 and 2, a stream opened (its replay stands
// for what the turn posted so far), a last line; then one more turn. Each stream gets each text
// once, in the order published, and only what its owner's audience holds.
TEST_F(StreamsTest, EveryStreamSeesWhatIsPublishedOnceInOneOrder) {
    Peer& one = Connect();
    Peer& two = Connect();
    Peer& three = Connect();
    Peer& late = Connect();
    Open(one, 1);
    Open(two, 2);
    Open(three, 3);
    streams_.Publish(Text("a"));
    streams_.Publish(Text("b"), {1, 2});
    Open(late, 4, {Text("[a]")});
    streams_.Publish(Text("c"));
    ASSERT_TRUE(SpinUntil([&] { return three.got.ends_with("c"); }));
    streams_.Publish(Text("d"));
    ASSERT_TRUE(SpinUntil([&] { return one.got.ends_with("d") && two.got.ends_with("d") && late.got.ends_with("d"); }));
    const std::string opening = std::string(kHead) + "o";
    const struct {
        const char* stream;
        const Peer& peer;
        std::string expected;
    } kRows[] = {
        {"a whisper's sender", one, opening + "abcd"},
        {"its addressee", two, opening + "abcd"},
        {"someone else", three, opening + "acd"},
        {"a stream opened in the turn", late, opening + "[a]cd"},
    };
    for (const auto& row : kRows) EXPECT_EQ(row.peer.got, row.expected) << row.stream;
}

// A stream ended in the turn gets what was published before its end, then its ending, and is
// closed; a chunk that fills up is closed and the next one opened in the middle of a text.
TEST_F(StreamsTest, AnEndedStreamGetsTheTurnsTextsThenItsEnding) {
    Peer& staying = Connect();
    Peer& leaving = Connect();
    Open(staying, 1);
    const Streams::Id id = Open(leaving, 2);
    const std::string large(ChunkFraming::kChunkSize, 'x');
    streams_.Publish(Text(large));
    streams_.End(id);
    EXPECT_TRUE(streams_.Of(2).empty());
    EXPECT_FALSE(streams_.Live(id));
    ASSERT_TRUE(SpinUntil([&] { return leaving.closed; }));
    const std::string carried = std::string(kHead) + "o" + large.substr(1) + std::string(ChunkFraming::kNextChunk) + "x";
    EXPECT_EQ(leaving.got, carried + Ending(1));
    streams_.Publish(Text("after"));
    ASSERT_TRUE(SpinUntil([&] { return staying.got.ends_with("after"); }));
    EXPECT_EQ(staying.got, carried + "after");
}

// Streams whose peers left are let go by the next walk, each told to the gone callback once
// with its id and owner; an id is known only to the instance that handed it out, and names no
// stream opened later.
TEST_F(StreamsTest, AGoneStreamIsToldOnceAndLeavesTheStreams) {
    std::vector<std::pair<Streams::Id, Streams::Owner>> gone;
    streams_.OnGone([&](Streams::Id id, Streams::Owner owner) { gone.emplace_back(id, owner); });
    Peer& staying = Connect();
    Peer& leaving = Connect();
    Open(staying, 1);
    const Streams::Id id = Open(leaving, 7);
    const Streams::Id tab = Open(Connect(), 7);
    EXPECT_TRUE(streams_.Owns(id));
    Streams other(connections_, {.keepAlive = std::chrono::milliseconds(400), .keepAliveText = nullptr, .share = 2, .workWaiting = {}});
    EXPECT_FALSE(other.Owns(id));
    other.End(id);
    EXPECT_TRUE(streams_.Live(id)) << "another instance cannot end it";

    ::shutdown(leaving.fd, SHUT_RDWR);
    ASSERT_TRUE(SpinUntil([&] { return !streams_.Live(id); })) << "a stream gives up its connection with its peer";
    EXPECT_TRUE(streams_.AnyLive(7)) << "the owner's other stream is still connected";
    EXPECT_TRUE(gone.empty()) << "told at the next walk";
    streams_.Publish(Text("x"));
    ASSERT_TRUE(SpinUntil([&] { return !gone.empty(); }));
    EXPECT_EQ(gone, (std::vector<std::pair<Streams::Id, Streams::Owner>>{{id, 7}}));
    EXPECT_EQ(streams_.Of(7), std::vector<Streams::Id>{tab});
    EXPECT_EQ(streams_.Size(), 2);
    streams_.Publish(Text("y"));
    ASSERT_TRUE(SpinUntil([&] { return staying.got.ends_with("xy"); }));
    EXPECT_EQ(gone.size(), 1u);
    const Streams::Id reused = Open(Connect(), 8);  // in the gone stream's place
    EXPECT_NE(reused, id);
    streams_.End(id);
    EXPECT_TRUE(streams_.Live(reused)) << "an old id names no later stream";
}

// The gone callback ends streams while the walk is under way: one the walk has written already,
// and the one that has just moved into the gone stream's place, which it has not. Each gets the
// walk's text once and then its ending; the rest of the walk goes on.
TEST_F(StreamsTest, StreamsEndedDuringTheWalkGetItsTextOnceThenTheirEnding) {
    Peer& first = Connect();
    Peer& second = Connect();
    Peer& gone = Connect();
    Peer& last = Connect();
    const Streams::Id firstId = Open(first, 1);
    Open(second, 2);
    Open(gone, 3);
    const Streams::Id lastId = Open(last, 4);
    streams_.OnGone([&](Streams::Id, Streams::Owner) {
        streams_.Publish(Text("later"));
        streams_.End(firstId);
        streams_.End(lastId);
    });
    ::shutdown(gone.fd, SHUT_RDWR);
    ASSERT_TRUE(SpinUntil([&] { return !streams_.AnyLive(3); }));
    streams_.Publish(Text("x"));
    ASSERT_TRUE(SpinUntil([&] { return first.closed && last.closed && second.got.ends_with("later"); }));
    const std::string opening = std::string(kHead) + "o";
    EXPECT_EQ(first.got, opening + "x" + "later" + Ending(1 + 1 + 5));
    EXPECT_EQ(last.got, opening + "x" + "later" + Ending(1 + 1 + 5));
    EXPECT_EQ(second.got, opening + "xlater");
    EXPECT_EQ(streams_.Size(), 1);
}

// While other work waits, a walk gives way to it every slice and goes on in a later pass, and
// still reaches every stream. Work that opens and ends streams meanwhile writes only into its own
// stream: the new one does not get the walk's texts twice and the ended one gets them before its
// end.
TEST_F(StreamsTest, AnOpeningOrAnEndingDuringAWalkThatGivesWayWritesItsStreamOnce) {
    constexpr size_t kStreams = 2 * Streams::kSlice + 10;
    std::vector<Streams::Id> ids;
    Peer* late = nullptr;
    std::function<void()> otherWork;  // what waits, once, when the walk looks
    QTimer waiting;                   // due before the walk goes on
    waiting.setSingleShot(true);
    QObject::connect(&waiting, &QTimer::timeout, [&] { std::exchange(otherWork, nullptr)(); });
    int looked = 0;
    Streams busy(connections_, {.keepAlive = std::chrono::minutes(10), .keepAliveText = nullptr, .share = 1,
                                .workWaiting = [&] {
                                    ++looked;
                                    // Once the walk has begun: its first stream holds its text.
                                    char next = 0;
                                    if (!otherWork || ::recv(peers_[0].fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
                                        return false;
                                    waiting.start(0);
                                    return true;
                                }});
    for (size_t i = 0; i < kStreams; ++i) ids.push_back(busy.Open(Connect().slot, {kHead, Text("o"), 1}, {}, 1));
    busy.Publish(Text("a"));
    ASSERT_TRUE(SpinUntil([&] { return peers_.back().got.ends_with("a"); }));
    EXPECT_GE(looked, 2) << "a walk looks for other work every slice";
    otherWork = [&] {
        late = &Connect();
        busy.Open(late->slot, {kHead, Text("o"), 1}, {Text("[b]")}, 2);
        busy.End(ids.back());
    };
    busy.Publish(Text("b"));
    ASSERT_TRUE(SpinUntil([&] { return late && peers_[kStreams - 1].closed; }));
    busy.Publish(Text("c"));
    ASSERT_TRUE(SpinUntil([&] { return late->got.ends_with("c") && peers_[kStreams - 2].got.ends_with("c"); }));
    const std::string opening = std::string(kHead) + "o";
    EXPECT_EQ(late->got, opening + "[b]c");
    EXPECT_EQ(peers_[kStreams - 1].got, opening + "ab" + Ending(3));
    for (const size_t i : {size_t(0), Streams::kSlice, kStreams - 2}) EXPECT_EQ(peers_[i].got, opening + "abc") << i;
}

// Texts published while a walk has given way join it: the streams it has not reached get them in
// that walk, with its own text, and the streams it had passed get them in the pass that follows
// at once; each stream gets each text once, in order, as its audience holds, and what joins is
// stored before any stream gets it. A stream the walk had passed, ended meanwhile, gets them
// before its ending.
TEST_F(StreamsTest, TextsPublishedDuringAWalkJoinItForTheStreamsNotYetWalked) {
    constexpr size_t kStreams = 3 * Streams::kSlice + 10;
    std::vector<Streams::Id> ids;
    int published = 0;
    int stored = 0;
    std::function<void()> otherWork;  // what waits, once, when the walk has begun
    QTimer waiting;
    waiting.setSingleShot(true);
    QObject::connect(&waiting, &QTimer::timeout, [&] { std::exchange(otherWork, nullptr)(); });
    bool joined = false;       // b came while the walk was under way
    constexpr size_t kAhead = Streams::kSlice + Streams::kSlice / 2;  // walked after b came, in the same pass
    bool aheadBeforeFirst = false;  // at some look, that stream held b and the first did not yet
    bool storedFirst = true;   // whenever a stream held b, it had been stored
    const auto holds = [&](Peer& peer, std::string_view text) {
        Read(peer);
        return peer.got.find(text) != std::string::npos;
    };
    Streams busy(connections_, {.keepAlive = std::chrono::minutes(10), .keepAliveText = nullptr, .share = 1,
                                .workWaiting = [&] {
                                    if (!joined) {
                                        if (!otherWork || !holds(peers_[0], "a")) return false;
                                        joined = true;
                                        waiting.start(0);
                                        return true;
                                    }
                                    const bool ahead = holds(peers_[kAhead], "b");
                                    if (ahead && !holds(peers_[0], "b")) aheadBeforeFirst = true;
                                    if ((ahead || holds(peers_[0], "b")) && stored < 2) storedFirst = false;
                                    return true;  // every slice gives way from now on
                                },
                                .sliceTime = std::chrono::seconds(10)});  // the slices are counted
    busy.OnWriting([&] { stored = published; });
    const auto publish = [&](std::string text, Streams::Audience audience = {}) {
        ++published;
        busy.Publish(Text(std::move(text)), audience);
    };
    for (size_t i = 0; i < kStreams; ++i)
        ids.push_back(busy.Open(Connect().slot, {kHead, Text("o"), 1}, {}, Streams::Owner(i % 3 + 1)));
    otherWork = [&] {
        publish("b");
        publish("w", {1, 2});
        busy.End(ids[1]);  // owner 2's, already walked
    };
    publish("a");
    ASSERT_TRUE(SpinUntil([&] { return peers_[1].closed && peers_[0].got.ends_with("w") && peers_[kStreams - 1].got.ends_with("w"); }));
    EXPECT_TRUE(joined);
    EXPECT_TRUE(aheadBeforeFirst) << "the streams not yet walked get what joined before those passed";
    EXPECT_TRUE(storedFirst);
    publish("c");
    ASSERT_TRUE(SpinUntil([&] {
        return std::all_of(peers_.begin() + 2, peers_.end(), [](const Peer& peer) { return peer.got.ends_with("c"); });
    }));
    const std::string opening = std::string(kHead) + "o";
    EXPECT_EQ(peers_[1].got, opening + "abw" + Ending(4));
    for (size_t i = 0; i < kStreams; ++i) {
        if (i == 1) continue;
        EXPECT_EQ(peers_[i].got, opening + (i % 3 == 2 ? "abc" : "abwc")) << i;
    }
    EXPECT_EQ(busy.Size(), int(kStreams) - 1);
}

// A walk whose streams take long to write looks for waiting work by the time it has taken, not
// only every kSlice streams: with no time to spare it looks after every stream, and gives way.
TEST_F(StreamsTest, ASlowWalkLooksForWaitingWorkBeforeItsSliceOfStreams) {
    constexpr size_t kStreams = 8;
    static_assert(kStreams < Streams::kSlice);
    int looked = 0;
    Streams slow(connections_, {.keepAlive = std::chrono::minutes(10), .keepAliveText = nullptr, .share = 1,
                                .workWaiting = [&] { return ++looked % 2 == 1; },
                                .sliceTime = std::chrono::microseconds(0)});
    for (size_t i = 0; i < kStreams; ++i) slow.Open(Connect().slot, {kHead, Text("o"), 1}, {}, 1);
    slow.Publish(Text("a"));
    ASSERT_TRUE(SpinUntil([&] { return peers_.back().got.ends_with("a"); }));
    EXPECT_GE(looked, int(kStreams) - 1);
    for (size_t i = 0; i < kStreams; ++i) EXPECT_EQ(peers_[i].got, std::string(kHead) + "o" + "a") << i;
}

// After several replies that waited for the store's commit, texts that come just after a walk
// wait for more, for kGather from the first of them, and what later turns publish meanwhile
// joins them; without such replies, after one alone, or long after the last walk, a text goes at
// the end of its turn.
TEST_F(StreamsTest, AfterHeldRepliesTheNextWalkGathersTextsForAMomentOnly) {
    uint64_t released = 0;  // replies that waited for the store, so far
    Streams gathering(connections_, {.keepAlive = std::chrono::minutes(10), .keepAliveText = nullptr, .share = 1,
                                     .workWaiting = {}, .releasedReplies = [&] { return released; }});
    Peer& peer = Connect();
    gathering.Open(peer.slot, {kHead, Text("o"), 1}, {}, 1);
    const auto turn = [&] {
        QCoreApplication::processEvents();
        Read(peer);
    };
    gathering.Publish(Text("a"));
    turn();
    ASSERT_TRUE(peer.got.ends_with("a")) << "the first walk goes at once";
    const struct {
        const char* when;
        uint64_t held;  // replies held for the store that went out since the last walk
        int pauseMs;    // after the last walk
        bool gathers;
    } kRows[] = {
        {"no reply held", 0, 0, false},
        {"one reply held, just after a walk", 1, 0, false},
        {"replies held, just after a walk", Streams::kGatherReplies, 0, true},
        {"replies held, long after the last walk", Streams::kGatherReplies, int(2 * Streams::kGather.count()), false},
    };
    char name = 'b';
    std::string expected = std::string(kHead) + "oa";
    for (const auto& row : kRows) {
        if (row.pauseMs > 0) Spin(row.pauseMs);
        released += row.held;
        const std::string first(1, name++), next(1, name++);
        const auto published = std::chrono::steady_clock::now();
        gathering.Publish(Text(first));
        expected += first;
        turn();
        if (!row.gathers) {
            EXPECT_TRUE(peer.got.ends_with(first)) << row.when;
            continue;
        }
        EXPECT_FALSE(peer.got.ends_with(first)) << row.when;
        gathering.Publish(Text(next));
        expected += next;
        ASSERT_TRUE(SpinUntil([&] { return peer.got.ends_with(first + next); })) << row.when;
        EXPECT_GE(std::chrono::steady_clock::now() - published, Streams::kGather) << row.when;
    }
    EXPECT_EQ(peer.got, expected);
}

// Each stream keeps its own silence: the quiet one gets the keep-alive text, the one that
// carries texts more often than the interval gets none.
TEST_F(StreamsTest, OnlyAQuietStreamGetsTheKeepAlive) {
    Streams quick(connections_, {.keepAlive = std::chrono::milliseconds(400), .keepAliveText = Text("~"), .share = 1, .workWaiting = {}});
    Peer& quiet = Connect();
    Peer& busy = Connect();
    quick.Open(quiet.slot, {kHead, Text("o"), 1}, {}, 1);
    quick.Open(busy.slot, {kHead, Text("o"), 1}, {}, 2);
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    ASSERT_TRUE(SpinUntil([&] {
        if (clock.elapsed() / 50 >= sent) {
            quick.Publish(Text("."), {2});
            ++sent;
        }
        return quiet.got.ends_with("~~");
    }));
    EXPECT_EQ(quiet.got, std::string(kHead) + "o~~");
    EXPECT_EQ(busy.got.find('~'), std::string::npos) << busy.got;
}

// A reader that takes nothing is cut off once its backlog passes the output limit; the others get
// every text meanwhile, and the next walk tells of it.
TEST_F(StreamsTest, AReaderThatReadsNothingIsCutOffAndTheOthersGoOn) {
    std::vector<Streams::Owner> gone;
    streams_.OnGone([&](Streams::Id, Streams::Owner owner) { gone.push_back(owner); });
    Peer& reader = Connect();
    Peer& stuck = Connect(4096);
    stuck.reads = false;
    Open(reader, 1);
    const Streams::Id stuckId = Open(stuck, 2);
    const std::string line(16 * 1024, 'l');
    size_t published = 0;
    ASSERT_TRUE(SpinUntil([&] {
        if (streams_.Live(stuckId)) {
            streams_.Publish(Text(line));
            ++published;
        }
        return !streams_.Live(stuckId) && reader.got.size() >= kHead.size() + 1 + published * line.size();
    })) << published << " texts published";
    EXPECT_LT(published * line.size(), 4 * Limits().outputLimit);
    streams_.Publish(Text("end"));
    ASSERT_TRUE(SpinUntil([&] { return !gone.empty() && reader.got.ends_with("end"); }));
    EXPECT_EQ(gone, std::vector<Streams::Owner>{2});
    EXPECT_EQ(streams_.Size(), 1);
}

}  // namespace
