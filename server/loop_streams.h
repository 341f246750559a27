// LoopStreams: a room's set of streams when several connection loops hold the connections. The
// room's thread keeps the set's bookkeeping (which streams are open, whose they are, which loop
// holds each) and is the sequencer: every request (open, publish, end) is queued for the loop it
// concerns, publishing for every loop, in the room's order, and each loop's queue is handed over
// once a turn of the room's thread. On each loop a share of Streams (LoopStreamShare) carries
// the requests out in that order, so every stream sees the same texts in the same order. A stream
// found gone on its loop is reported back and leaves the set then.
//
// The set knows a stream as gone only once its loop has said so: Live() may still name a stream
// whose peer has just left, as a stream's liveness is always a moment old.
#pragma once

#include "http/stream_set.h"
#include "http/streams.h"

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class Form1;

// One loop's share of one set: its Streams, and which of them is which of the set's ids.
class LoopStreamShare {
public:
    LoopStreamShare(ControlArray& connections, StreamSet::Options options,
                    std::function<void(StreamSet::Id)> gone);
    // The loop's thread, as the room's requests arrive.
    void Open(StreamSet::Id id, SlotRef slot, const StreamSet::Opening& opening, const std::vector<SharedText>& replay,
              StreamSet::Owner owner);
    void Publish(const SharedText& text, StreamSet::Audience audience) { streams_.Publish(text, audience); }
    void End(StreamSet::Id id);
    void EndAll();
    // Reports the streams whose connections have ended and lets them go: the room asks after a
    // stream's liveness only through its reports.
    void ReportGone();

private:
    ControlArray& connections_;
    Streams streams_;
    std::function<void(StreamSet::Id)> gone_;
    std::unordered_map<StreamSet::Id, Streams::Id> local_;  // the set's id -> this share's
    // By the place of this share's id (Streams::PlaceOf): the set's id, 0 for none.
    std::vector<StreamSet::Id> set_;
    void Unlink(Streams::Id local);
    StreamSet::Id SetIdOf(Streams::Id local) const;
};

class LoopStreams : public StreamSet {
public:
    // `room`: the room's Form1, whose loops hold the connections; `number`: this set's among the
    // room's sets, the same on every loop.
    LoopStreams(Form1& room, size_t number);

    Id Open(SlotRef slot, const Opening& opening, const std::vector<SharedText>& replay, Owner owner = 0) override;
    void Publish(SharedText text, Audience audience = {}) override;
    void End(Id id) override;
    void EndAllOf(Owner owner) override;
    int EndAll() override;
    void OnGone(std::function<void(Id, Owner)> gone) override { gone_ = std::move(gone); }
    // Heard once a turn, before the turn's requests go to the loops.
    void OnWriting(std::function<void()> writing) override { writing_ = std::move(writing); }
    std::vector<Id> Of(Owner owner) const override;
    int CountOf(Owner owner) const override;
    bool Live(Id id) const override { return open_.contains(id); }
    bool AnyLive(Owner owner) const override { return CountOf(owner) > 0; }
    int Size() const override { return int(open_.size()); }

    // A loop found the stream gone; the room's thread.
    void Gone(Id id);

private:
    using Request = std::function<void(LoopStreamShare&)>;
    struct Entry {
        int loop = 0;
        Owner owner = 0;
    };
    // Queues `request` for `loop` (or, with -1, for every loop), to go at the end of this turn.
    void Queue(int loop, Request request);
    void Send();
    void Forget(Id id, const Entry& entry);

    Form1& room_;
    const size_t number_;
    Id lastId_ = 0;
    std::unordered_map<Id, Entry> open_;
    // By owner (a small number): each one's open ids, oldest first.
    std::vector<std::vector<Id>> of_;
    std::function<void(Id, Owner)> gone_;
    std::function<void()> writing_;
    std::vector<std::vector<Request>> queued_;  // by loop: this turn's requests
    bool sendQueued_ = false;
};
