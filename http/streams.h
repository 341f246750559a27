// Streams: every open never-ending response of one set of connections, and all the wire work on
// them: the opening, the chunk framing, the lines fanned out, the keep-alive and the ending. Whoever
// opens a stream (the room, the host's view) keeps only its id and its rules; nothing else writes
// into a stream's connection.
//
//   Open     sends the opening, frames what a newcomer replays, and gives the stream's id.
//   Publish  queues a text for every stream (or for the streams of one or two owners); the queue is
//            written at the end of the turn, walking the streams once with all of it, so a stream
//            gets one write per turn however many texts the turn made.
//   End      writes what is queued, then the stream's ending, and closes it.
//   OnGone   hears of a stream whose connection was found gone (the peer left, or was cut off as a
//            slow reader); it is no longer among the streams then.
//   OnWriting  hears that published texts or a replay are about to be written, so that what they
//            show is stored first.
//
// Order: every stream sees the published texts in the order they were published. Whatever writes
// into one stream outside the walk (an opening's replay, an ending) writes the queue out first, so
// a stream opened in a turn does not get the turn's texts twice (its replay has them) and a stream
// ended in a turn gets them before its end. A text that cannot go out at once stays queued on its
// connection, where the slow-reader limits guard it, so no reader can hold up the others.
//
// The streams are one dense array, walked in place; an entry that leaves is replaced by the last,
// so the walk's order is not the order of opening and nothing depends on it. Each entry keeps its
// own keep-alive: one coarse timer sweeps every fifth of the interval and writes the keep-alive
// text only into the streams that have carried nothing for the interval (between one and 1.2
// intervals of silence). A write asks no clock, it notes the sweep's number, so a post into ten
// thousand streams costs nothing more. The sweeps run only while a stream is open.
//
// The walks give way only to other work that wants the loop (Options::workWaiting: requests not
// handled yet, socket events, connections not accepted yet). Every kSlice streams, or sliceTime
// (2 ms) if that comes first, a walk looks, and when work waits it goes on in the loop's next
// pass, after that work: a page or an entry waits for a slice, not for a walk over ten thousand
// streams. After a walk whose own time was
// T, the next one lets waiting work go first for up to T × (1 − share) / share (at kFanOutShare a
// half, as long as the walk took), then carries everything that came meanwhile. So a flood of
// posts cannot keep pages and entries waiting, nor can they hold the lines back for longer than
// that; a loop with nothing else to do writes the lines at once. Whatever must write into one
// stream outside the walk (an opening, an ending) finishes a walk under way first.
//
// Posts whose replies waited for the store's commit (Options::releasedReplies) are answered only
// at their turn's end, after the commit, so their posters all come back at once a moment later:
// a walk that went at each such turn's end would carry one turn's lines into every stream, and
// the streams' writes, not the lines, would cost the time. So when texts come within kGather of
// the last walk's end and replies held for the store have gone out since, the walk gathers: it
// goes at the end of the first turn that ends kGather or more after its first text came (right
// after that turn's replies), or by a timer when no more come. A text that comes later than
// that after a walk, or in a room without held replies, goes at once; an opening or an ending
// writes what is gathered first, as ever.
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
    int Size() const override { return int(entries_.size()); }

private:
    // An id: the share, then the place's generation (24 bits), then the place.
    static constexpr int kShareShift = 56;
    static constexpr int kGenerationShift = 32;
    static constexpr uint32_t kGenerationMask = 0xFFFFFF;
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Entry {
        SocketControl* sock = nullptr;
        SlotRef slot;  // the stream's own connection on that slot
        ChunkFraming framing;
        uint32_t place = 0;           // in places_, which its id names
        Owner owner = 0;
        uint32_t nextOfOwner = kNone;  // the owner's next younger stream, by place
        uint32_t lastWrite = 0;       // the sweep count when it was last written
        uint32_t walked = 0;          // the number of the last walk that wrote it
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
    // The same for each of `texts` whose audience holds the entry's owner.
    void WriteFor(Entry& entry, const std::vector<Outgoing>& texts);
    // The walk, whole: every queued text into every stream of its audience, gone streams let go.
    // A walk that let other work go first is finished first.
    void FanOut();
    void StartWalk();
    // Walks on from where the walk is; `mayPause`: every kSlice streams, other work that waits
    // goes first, and the walk goes on in the loop's next pass.
    void GoOn(bool mayPause);
    bool WorkWaiting() const;
    // Until when the texts queued now wait for more (the past: they do not).
    std::chrono::steady_clock::time_point GatherUntil() const;
    void ScheduleFanOut();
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

    std::vector<Outgoing> queued_;  // published since the walk under way began
    std::vector<Piece> pieces_;     // one stream's share of a walk
    struct Walk {
        std::vector<Outgoing> texts;
        size_t at = 0;                               // the next entry it writes
        std::chrono::steady_clock::duration spent{};  // its own time, the pauses left out
    };
    Walk walk_;
    const std::vector<Outgoing>* walking_ = nullptr;  // what the walk under way writes, paused or not
    bool inWalk_ = false;                            // inside the walk's loop
    uint32_t walks_ = 0;
    bool endedInWalk_ = false;
    QTimer fanOutTimer_;
    std::chrono::steady_clock::time_point restUntil_;  // the longest the next walk lets other work go first
    std::chrono::steady_clock::time_point walkEnded_;    // when the last walk ended
    std::chrono::steady_clock::time_point firstQueued_;  // when the first text of queued_ came
    uint64_t releasedAtWalk_ = 0;  // Options::releasedReplies when the last walk ended
    bool gathering_ = false;       // the walk waits for the time of GatherUntil
    bool gatherCheck_ = false;     // a look at the gathered texts is due at this turn's end

    QTimer keepAlive_;
    uint32_t sweeps_ = 0;
    uint32_t quietSweeps_ = kSweepsPerInterval;  // whole sweeps that make up the interval

    // The end-of-turn work holds this weakly, so a walk queued for a turn never outlives the streams.
    std::shared_ptr<Streams*> self_ = std::make_shared<Streams*>(this);
};
