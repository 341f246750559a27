// Streams: every open never-ending response of one set of connections, and all the wire work on
// them: the opening, the chunk framing, the lines fanned out, the keep-alive and the ending. Whoever
// opens a stream (the room, the host's view) keeps only its id and its rules; nothing else writes
// into a stream's connection.
//
//   Open     sends the opening, frames what a newcomer replays, and gives the stream's id.
//   Publish  numbers a text and queues it for every stream (or for the streams of one or two
//            owners); the walk writes it, so a stream gets one write per walk however many texts
//            it lacks.
//   End      writes what the stream lacks of the queue, then its ending, and closes it.
//   OnGone   hears of a stream whose connection was found gone (the peer left, or was cut off as a
//            slow reader); it is no longer among the streams then.
//   OnWriting  hears that published texts or a replay are about to be written, so that what they
//            show is stored first.
//
// Order: the texts are numbered as they are published, and each stream keeps how many of them it
// has been given: every stream sees them in that one order, each once. An opening counts the
// whole queue as given (its replay shows it), so a stream opened in a turn does not get the
// turn's texts twice; an ending writes what the stream lacks before its end. A text that cannot
// go out at once stays queued on its connection, where the slow-reader limits guard it, so no
// reader can hold up the others.
//
// The streams are one dense array, walked in place; an entry that leaves is replaced by the last,
// so the walk's order is not the order of opening and nothing depends on it. Each entry keeps its
// own keep-alive: one coarse timer sweeps every fifth of the interval and writes the keep-alive
// text only into the streams that have carried nothing for the interval (between one and 1.2
// intervals of silence). A write asks no clock, it notes the sweep's number, so a post into ten
// thousand streams costs nothing more. The sweeps run only while a stream is open.
//
// The walk is a cursor over the array that writes into each stream, in one gathering write, all
// it lacks. Texts published while a walk is under way join it: the streams it has not reached get
// them in this pass, and the pass that follows at once takes them to the streams it had passed,
// so a line waits for at most one pass over the streams. The walk ends with a pass that finds
// every stream given every text, and the queue is let go then (during a long walk, a pass lets go
// of what every stream has). The pieces for a run of streams that lack the same texts are framed
// once and shared, as long as they fit in each stream's open chunk.
//
// The walks give way only to other work that wants the loop (Options::workWaiting: requests not
// handled yet, socket events, connections not accepted yet). Every kSlice streams, or sliceTime
// (2 ms) if that comes first, a walk looks, and when work waits it goes on in the loop's next
// pass, after that work: a page or an entry waits for a slice, not for a walk over ten thousand
// streams. After a walk whose last pass took T of its own time, the next walk lets waiting work
// go first for up to T × (1 − share) / share (at kFanOutShare a half, as long as that pass took),
// then carries everything that came meanwhile. So a flood of posts cannot keep pages and entries
// waiting, nor can they hold the lines back for longer than that; a loop with nothing else to do
// writes the lines at once. An opening or an ending writes into its one stream outside the walk
// and leaves a walk under way as it is; a stream ended during a walk leaves the array when the
// pass is over.
//
// Posts whose replies waited for the store's commit (Options::releasedReplies) are answered only
// at their turn's end, after the commit, so their posters all come back at once a moment later:
// a walk that went at each such turn's end would carry one turn's lines into every stream, and
// the streams' writes, not the lines, would cost the time. So when texts come within kGather of
// the last walk's end and kGatherReplies or more replies held for the store have gone out since
// (one alone is a poster at their own pace, whom nobody follows closely), the walk gathers: it
// starts at the end of the first turn that ends kGather or more after its first text came (right
// after that turn's replies), or by a timer when no more come. A text that comes later than that
// after a walk, or in a room without held replies, goes at once.
//
// One instance belongs to one event loop and its connections, and is used from that loop's thread
// alone. Ids carry the instance's share number in their top byte, so a share recognises its own;
// there is no state outside the instance.
#pragma once

#include "http/chunk_framing.h"
#include "http/stream_set.h"
#include "net/output_queue.h"
#include "net/slot_ref.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class ControlArray;
class SocketControl;

class Streams : public StreamSet {
public:
    // Keep-alive sweeps per interval.
    static constexpr int kSweepsPerInterval = 5;
    static constexpr double kFanOutShare = 0.5;
    // A walk looks for other work that waits every this many streams (a few milliseconds), or
    // sooner, once Options::sliceTime has passed since it last looked.
    static constexpr size_t kSlice = 256;
    // The longest a walk gathers texts after held replies.
    static constexpr std::chrono::milliseconds kGather{4};
    // The held replies since the last walk that make the next one gather.
    static constexpr uint64_t kGatherReplies = 2;

    Streams(ControlArray& connections, Options options);
    ~Streams() override;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    Id Open(SlotRef slot, const Opening& opening, const std::vector<SharedText>& replay, Owner owner = 0) override;
    void Publish(SharedText text, Audience audience = {}) override;
    // Nothing for an id that is not open (or not this instance's).
    void End(Id id) override;
    void EndAllOf(Owner owner) override;
    int EndAll() override;
    void OnGone(std::function<void(Id, Owner)> gone) override { gone_ = std::move(gone); }
    void OnWriting(std::function<void()> writing) override { writing_ = std::move(writing); }

    std::vector<Id> Of(Owner owner) const override;
    int CountOf(Owner owner) const override;
    bool Live(Id id) const override;
    bool AnyLive(Owner owner) const override;
    // Whether `id` was handed out by this instance.
    bool Owns(Id id) const { return id >> kShareShift == options_.share; }
    // The place an id of this instance's names: places are reused, so they stay fewer than the
    // most streams ever open at once, and a table by place stays as small.
    static size_t PlaceOf(Id id) { return size_t(id & 0xFFFFFFFFu) - 1; }
    int Size() const override { return int(entries_.size()) - endedInWalk_; }

private:
    // An id: the share, then the place's generation (24 bits), then the place.
    static constexpr int kShareShift = 56;
    static constexpr int kGenerationShift = 32;
    static constexpr uint32_t kGenerationMask = 0xFFFFFF;
    static constexpr uint32_t kNone = UINT32_MAX;

    // A published text's number: the first is 0.
    using Number = uint64_t;

    struct Entry {
        SocketControl* sock = nullptr;
        SlotRef slot;  // the stream's own connection on that slot
        ChunkFraming framing;
        uint32_t place = 0;           // in places_, which its id names
        Owner owner = 0;
        uint32_t nextOfOwner = kNone;  // the owner's next younger stream, by place
        uint32_t lastWrite = 0;       // the sweep count when it was last written
        Number had = 0;               // it has been given every text numbered below this
        bool ended = false;           // ended while a walk was under way: the walk lets it go
        bool Live() const;
    };
    // Where an id's entry is in the array, while it is open; ids stay the same as entries move.
    struct Place {
        uint32_t at = kNone;  // kNone: free
        uint32_t generation = 0;
    };
    struct Outgoing {
        SharedText text;
        Audience audience;
    };

    // Writes `text` into the entry's chunks, as pieces that go out at the end of the turn.
    void Write(Entry& entry, const SharedText& text);
    // The same for every text the entry lacks that its owner's audience holds.
    void WriteLacking(Entry& entry);
    // Into pieces_, every text the entry lacks that its owner's audience holds.
    void FrameLacking(Entry& entry);
    // The number the next published text gets.
    Number Next() const { return first_ + queued_.size(); }
    // Has the opener store what the queue shows, before any of it is written.
    void Store();
    void StartWalk();
    // Walks on from where the walk is, pass after pass while a stream lacks a text; every kSlice
    // streams, other work that waits goes first, and the walk goes on in the loop's next pass.
    void GoOn();
    // Lets go of the entries ended during the pass, and of the texts every stream has.
    void EndPass();
    bool WorkWaiting() const;
    // Until when the texts queued now wait for more (the past: they do not).
    std::chrono::steady_clock::time_point GatherUntil() const;
    // The walk, unless other work waits and the rest is not over: then it comes in a later pass.
    void FanOutWhenFree();
    void KeepQuietAlive();
    // Writes the ending and closes the connection; the entry stays for the caller to remove.
    void Finish(Entry& entry);
    // Takes the entry at `at` out of the array (the last one moves into its place) and the indexes.
    void Remove(size_t at);
    void Forget(const Entry& entry);
    Id IdOf(const Entry& entry) const;
    Entry* Find(Id id);
    const Entry* Find(Id id) const;
    // The place of the owner's oldest stream, or kNone.
    uint32_t FirstOf(Owner owner) const { return owner < firstOf_.size() ? firstOf_[owner] : kNone; }

    ControlArray& connections_;
    const Options options_;
    SharedText keepAliveText_;
    std::vector<Entry> entries_;
    std::vector<Place> places_;
    std::vector<uint32_t> freePlaces_;
    std::vector<uint32_t> firstOf_;  // by owner: the place of their oldest stream, or kNone
    std::function<void(Id, Owner)> gone_;
    std::function<void()> writing_;

    std::deque<Outgoing> queued_;  // the texts numbered from first_ on, which a stream may lack
    Number first_ = 0;
    Number stored_ = 0;  // the texts numbered below this have been through the OnWriting hook
    std::vector<Piece> pieces_;  // one stream's share of a walk
    // The pieces of the texts numbered [from, to), framed once for the streams that lack just
    // those (only when every one of them is for everyone): `bytes` in all.
    struct Run {
        Number from = 0;
        Number to = 0;
        bool shared = false;
        size_t bytes = 0;
        std::vector<Piece> pieces;
    };
    Run run_;
    struct Walk {
        bool on = false;  // some stream may lack a text: the walk goes on until none does
        size_t at = 0;    // the next entry it writes
        Number least = 0;  // the fewest texts any stream walked in this pass was left with
        std::chrono::steady_clock::duration spent{};  // the pass's own time, the pauses left out
    };
    Walk walk_;
    bool inWalk_ = false;     // inside the walk's loop
    bool scheduled_ = false;  // a walk is asked for at the end of this turn
    int endedInWalk_ = 0;     // entries ended during the walk, still in the array
    QTimer fanOutTimer_;
    std::chrono::steady_clock::time_point restUntil_;  // the longest the next walk lets other work go first
    std::chrono::steady_clock::time_point walkEnded_;    // when the last walk ended
    std::chrono::steady_clock::time_point firstQueued_;  // when the first text since then came
    uint64_t releasedAtWalk_ = 0;  // Options::releasedReplies when the last walk ended
    bool gathering_ = false;       // the next walk waits for the time of GatherUntil

    QTimer keepAlive_;
    uint32_t sweeps_ = 0;
    uint32_t quietSweeps_ = kSweepsPerInterval;  // whole sweeps that make up the interval

    // The end-of-turn work holds this weakly, so a walk queued for a turn never outlives the streams.
    std::shared_ptr<Streams*> self_ = std::make_shared<Streams*>(this);
};
