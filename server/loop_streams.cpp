/*
 * Splits a set of streams between the room's thread and the connection loops. LoopStreams, on the
 * room's side, gives out ids, records each stream's loop and owner, and queues requests that go to
 * the loops at the end of the turn. LoopStreamShare, on a loop, carries them out on its own
 * streams and translates between the room's ids and its local ones. A stream that ends on the loop
 * is reported back by id, and Gone then drops the room's entry.
 */
#include "server/loop_streams.h"

#include "server/connection_loops.h"
#include "server/form1.h"
#include "net/control_array.h"

#include <algorithm>

LoopStreamShare::LoopStreamShare(ControlArray& connections, StreamSet::Options options,
                                 std::function<void(StreamSet::Id)> gone)
    : connections_(connections), streams_(connections, options), gone_(std::move(gone)) {
    // Both directions of the mapping are removed before the report, so ReportGone cannot report
    // the same stream again.
    streams_.OnGone([this](Streams::Id local, StreamSet::Owner) {
        const StreamSet::Id id = SetIdOf(local);
        if (id == 0) return;
        Unlink(local);
        local_.erase(id);
        gone_(id);
    });
}

// 0 means that no stream of the room's is at that place.
StreamSet::Id LoopStreamShare::SetIdOf(Streams::Id local) const {
    const size_t place = Streams::PlaceOf(local);
    return place < set_.size() ? set_[place] : 0;
}

void LoopStreamShare::Unlink(Streams::Id local) {
    const size_t place = Streams::PlaceOf(local);
    if (place < set_.size()) set_[place] = 0;
}

void LoopStreamShare::Open(StreamSet::Id id, SlotRef slot, const StreamSet::Opening& opening,
                           const std::vector<SharedText>& replay, StreamSet::Owner owner) {
    const Streams::Id local = streams_.Open(slot, opening, replay, owner);
    if (local == 0) {
        // The peer left while the room answered: whatever is left of the connection goes too.
        if (SocketControl* sock = slot.Find(connections_)) sock->Close();
        // The room entered this stream when it queued the opening, so a failed opening must be
        // reported too.
        gone_(id);
        return;
    }
    local_[id] = local;
    const size_t place = Streams::PlaceOf(local);
    if (place >= set_.size()) set_.resize(place + 1, 0);
    set_[place] = id;
}

// An id may be unknown here: its connection can end while the room's request is on its way.
void LoopStreamShare::End(StreamSet::Id id) {
    const auto found = local_.find(id);
    if (found == local_.end()) return;
    const Streams::Id local = found->second;
    local_.erase(found);
    Unlink(local);
    streams_.End(local);
}

// Ids are gathered first, because erasing from the map inside the range loop would invalidate its
// iterator.
void LoopStreamShare::ReportGone() {
    std::vector<StreamSet::Id> gone;
    for (const auto& [id, local] : local_)
        if (!streams_.Live(local)) gone.push_back(id);
    for (const StreamSet::Id id : gone) {
        const Streams::Id local = local_[id];
        local_.erase(id);
        Unlink(local);
        streams_.End(local);  // a connection that has ended: only its entry goes
        gone_(id);
    }
}

void LoopStreamShare::EndAll() {
    local_.clear();
    set_.clear();
    streams_.EndAll();
}

LoopStreams::LoopStreams(Form1& room, size_t number) : room_(room), number_(number) {}

// The id is returned before the loop has opened anything; a failure arrives later through Gone. A
// serial of (3 << 56) + 5 belongs to loop 2, while one below 1 << 56 gives -1 and is refused with
// 0.
StreamSet::Id LoopStreams::Open(SlotRef slot, const Opening& opening, const std::vector<SharedText>& replay,
                                Owner owner) {
    const int loop = Form1::LoopOfConnection(slot);
    if (loop < 0) return 0;
    const Id id = ++lastId_;
    open_[id] = {loop, owner};
    if (owner >= of_.size()) of_.resize(size_t(owner) + 1);
    of_[owner].push_back(id);
    Queue(loop, [id, slot, opening, replay, owner](LoopStreamShare& share) {
        share.Open(id, slot, opening, replay, owner);
    });
    return id;
}

void LoopStreams::Publish(SharedText text, Audience audience) {
    Queue(-1, [text = std::move(text), audience](LoopStreamShare& share) { share.Publish(text, audience); });
}

void LoopStreams::End(Id id) {
    const auto found = open_.find(id);
    if (found == open_.end()) return;
    const Entry entry = found->second;
    Forget(id, entry);
    Queue(entry.loop, [id](LoopStreamShare& share) { share.End(id); });
}

void LoopStreams::EndAllOf(Owner owner) {
    // Of returns a copy, which matters because End removes ids from the owner's own list.
    for (const Id id : Of(owner)) End(id);
}

int LoopStreams::EndAll() {
    const int ended = Size();
    open_.clear();
    of_.clear();
    Queue(-1, [](LoopStreamShare& share) { share.EndAll(); });
    return ended;
}

std::vector<StreamSet::Id> LoopStreams::Of(Owner owner) const {
    return owner < of_.size() ? of_[owner] : std::vector<Id>();
}

int LoopStreams::CountOf(Owner owner) const { return owner < of_.size() ? int(of_[owner].size()) : 0; }

void LoopStreams::Gone(Id id) {
    const auto found = open_.find(id);
    if (found == open_.end()) return;  // ended by the room meanwhile
    const Entry entry = found->second;
    Forget(id, entry);
    if (gone_) gone_(id, entry.owner);
}

// The entry must be the caller's copy: a reference into the map would dangle after the erase.
void LoopStreams::Forget(Id id, const Entry& entry) {
    open_.erase(id);
    if (entry.owner < of_.size()) {
        std::vector<Id>& of = of_[entry.owner];
        std::erase(of, id);
        if (of.empty()) std::vector<Id>().swap(of);  // a person without a stream holds no storage
    }
}

// A negative loop means every loop. Each loop's requests keep their order, so an opening reaches
// it before a later text or end.
void LoopStreams::Queue(int loop, Request request) {
    if (queued_.empty()) queued_.resize(size_t(room_.LoopCount()));
    if (loop < 0) {
        for (auto& requests : queued_) requests.push_back(request);
    } else {
        queued_[size_t(loop)].push_back(std::move(request));
    }
    if (!sendQueued_) {
        sendQueued_ = true;
        room_.AtEndOfTurn([this] { Send(); });
    }
}

void LoopStreams::Send() {
    sendQueued_ = false;
    // What the loops are about to write is stored first, on this thread, as one loop does it.
    if (writing_) writing_();
    for (size_t loop = 0; loop < queued_.size(); ++loop) {
        if (queued_[loop].empty()) continue;
        room_.ToLoopStreams(int(loop), number_, std::move(queued_[loop]));
        queued_[loop].clear();
    }
}
