#include "http/streams.h"

#include "base/trace.h"
#include "net/control_array.h"
#include "net/socket_control.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace {

const SharedText kComment = std::make_shared<const std::string>("<!-- -->\r\n");

}  // namespace

bool Streams::Entry::Live() const { return !ended && slot.LiveOn(*sock); }

Streams::Streams(ControlArray& connections, Options options)
    : connections_(connections), options_(options), keepAliveText_(options.keepAliveText ? options.keepAliveText : kComment) {
    fanOutTimer_.setSingleShot(true);
    fanOutTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&fanOutTimer_, &QTimer::timeout, &fanOutTimer_, [this] { FanOutWhenFree(); });
    const auto period = std::max(options_.keepAlive / kSweepsPerInterval, std::chrono::milliseconds(1));
    quietSweeps_ = uint32_t((options_.keepAlive + period - std::chrono::milliseconds(1)) / period);
    keepAlive_.setInterval(period);
    keepAlive_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&keepAlive_, &QTimer::timeout, &keepAlive_, [this] {
        ++sweeps_;
        KeepQuietAlive();
    });
}

Streams::~Streams() = default;

Streams::Id Streams::Open(SlotRef slot, const Opening& opening, const std::vector<SharedText>& replay, Owner owner) {
    FanOut();  // the queued texts are in the replay already: the new stream gets them once
    SocketControl* sock = slot.Find(connections_);
    if (!sock || !slot.LiveOn(*sock)) return 0;
    sock->SendAtOnce();  // every later write is a small one that must not wait
    sock->KeepAsStream();
    sock->SendData(opening.head, opening.body ? std::string_view(*opening.body) : std::string_view());
    uint32_t place = uint32_t(places_.size());
    if (freePlaces_.empty()) {
        places_.emplace_back();
    } else {
        place = freePlaces_.back();
        freePlaces_.pop_back();
    }
    places_[place].at = uint32_t(entries_.size());
    entries_.push_back({sock, slot, ChunkFraming(opening.framed), place, owner, kNone, sweeps_});
    // The owner's streams, oldest first: the new one goes last.
    if (owner >= firstOf_.size()) firstOf_.resize(size_t(owner) + 1, kNone);
    uint32_t* link = &firstOf_[owner];
    while (*link != kNone) link = &entries_[places_[*link].at].nextOfOwner;
    *link = place;
    const Id id = IdOf(entries_.back());
    for (const SharedText& text : replay) Write(entries_.back(), text);
    if (!keepAlive_.isActive()) keepAlive_.start();
    return id;
}

void Streams::Publish(SharedText text, Audience audience) {
    if (queued_.empty()) firstQueued_ = std::chrono::steady_clock::now();
    queued_.push_back({std::move(text), audience});
    ScheduleFanOut();
}

void Streams::ScheduleFanOut() {
    if (gathering_) {
        // Each turn that adds to the gathered texts looks at its end whether their time is up.
        if (std::exchange(gatherCheck_, true)) return;
        connections_.AtEndOfTurn([self = std::weak_ptr<Streams*>(self_)] {
            if (const auto streams = self.lock()) {
                (*streams)->gatherCheck_ = false;
                (*streams)->FanOutWhenFree();
            }
        });
        return;
    }
    if (queued_.size() > 1 || fanOutTimer_.isActive()) return;
    connections_.AtEndOfTurn([self = std::weak_ptr<Streams*>(self_)] {
        if (const auto streams = self.lock()) (*streams)->FanOutWhenFree();
    });
}

void Streams::FanOutWhenFree() {
    if (inWalk_) return;
    if (walking_) {
        GoOn(true);
        return;
    }
    if (queued_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < restUntil_ && WorkWaiting()) {
        fanOutTimer_.start(0);  // the loop's next pass handles what waits, then the walk comes
        return;
    }
    if (const auto until = GatherUntil(); now < until) {
        gathering_ = true;
        fanOutTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(until - now));
        return;
    }
    if (writing_) writing_();
    StartWalk();
    GoOn(true);
}

void Streams::Write(Entry& entry, const SharedText& text) {
    entry.lastWrite = sweeps_;
    SocketControl& sock = *entry.sock;
    entry.framing.Frame(text, [&sock](Piece piece) { sock.SendPiece(std::move(piece)); });
}

void Streams::WriteFor(Entry& entry, const std::vector<Outgoing>& texts) {
    for (const Outgoing& text : texts)
        if (text.audience.Includes(entry.owner)) Write(entry, text.text);
}

bool Streams::WorkWaiting() const { return options_.workWaiting && options_.workWaiting(); }

std::chrono::steady_clock::time_point Streams::GatherUntil() const {
    if (firstQueued_ - walkEnded_ >= kGather) return {};
    if (!options_.releasedReplies || options_.releasedReplies() == releasedAtWalk_) return {};
    return firstQueued_ + kGather;
}

void Streams::FanOut() {
    if (writing_) writing_();  // also for an opening's replay, which comes through here first
    if (inWalk_) return;
    if (walking_) GoOn(false);  // a walk that let other work go first is finished first
    if (queued_.empty()) return;
    StartWalk();
    GoOn(false);
}

void Streams::StartWalk() {
    fanOutTimer_.stop();
    gathering_ = false;
    walk_.texts.swap(queued_);
    walk_.at = 0;
    walk_.spent = {};
    walking_ = &walk_.texts;
    ++walks_;
}

void Streams::GoOn(bool mayPause) {
    inWalk_ = true;
    const auto resumed = std::chrono::steady_clock::now();
    const std::vector<Outgoing>& texts = walk_.texts;
    size_t slice = 0;
    auto sliceStart = resumed;
    // A stream found gone leaves the array, and another takes its place: it is visited next.
    while (walk_.at < entries_.size()) {
        // A slice ends after kSlice streams or the slice's time, whichever comes first: a walk that
        // carries many lines writes much into each stream, and by the count alone a slice of it
        // can take a tenth of a second.
        if (mayPause && (++slice == kSlice || std::chrono::steady_clock::now() - sliceStart >= options_.sliceTime)) {
            slice = 0;
            sliceStart = std::chrono::steady_clock::now();
            if (WorkWaiting()) {
                // The rest of the walk comes in the loop's next pass, after what waits.
                walk_.spent += std::chrono::steady_clock::now() - resumed;
                inWalk_ = false;
                fanOutTimer_.start(0);
                return;
            }
        }
        Entry& entry = entries_[walk_.at];
        if (entry.Live()) {
            entry.walked = walks_;
            for (const Outgoing& text : texts)
                if (text.audience.Includes(entry.owner))
                    entry.framing.Frame(text.text, [this](Piece piece) { pieces_.push_back(std::move(piece)); });
            if (!pieces_.empty()) {
                entry.lastWrite = sweeps_;
                entry.sock->SendPiecesNow(pieces_);  // a write that went out whole completes in it
            }
            ++walk_.at;
            continue;
        }
        // A later connection on the same slot is someone else's: it is left alone.
        const bool gone = !entry.ended;
        const Id id = IdOf(entry);
        const Owner owner = entry.owner;
        if (gone) Finish(entry);
        Remove(walk_.at);
        if (gone && gone_) gone_(id, owner);
    }
    if (std::exchange(endedInWalk_, false))
        for (size_t at = 0; at < entries_.size();) {
            if (entries_[at].ended)
                Remove(at);
            else
                ++at;
        }
    walking_ = nullptr;
    inWalk_ = false;
    // The next walk lets other work go first, for a while that grows with this walk's own time.
    const auto ended = std::chrono::steady_clock::now();
    const auto spent = walk_.spent + (ended - resumed);
    walkEnded_ = ended;
    if (options_.releasedReplies) releasedAtWalk_ = options_.releasedReplies();
    restUntil_ = ended + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spent * (1 - kFanOutShare) /
                                                                                       kFanOutShare);
    // Keep the storage for the next walk; what came meanwhile gets one.
    walk_.texts.clear();
    if (queued_.empty())
        queued_.swap(walk_.texts);
    else
        fanOutTimer_.start(0);
}

void Streams::KeepQuietAlive() {
    bool open = false;
    for (Entry& entry : entries_) {
        if (!entry.Live()) continue;  // the next walk, or its owner, lets it go
        open = true;
        // A write during the sweep count n may have come just before sweep n + 1: only once more
        // than the interval's sweeps have passed is the interval surely over.
        if (sweeps_ - entry.lastWrite > quietSweeps_) Write(entry, keepAliveText_);
    }
    if (!open) keepAlive_.stop();
}

void Streams::Finish(Entry& entry) {
    if (entry.Live()) {
        SocketControl& sock = *entry.sock;
        entry.framing.Ending([&sock](Piece piece) { sock.SendPiece(std::move(piece)); });
    }
    if (SocketControl* sock = entry.slot.Find(connections_)) sock->Close();
}

void Streams::End(Id id) {
    Entry* entry = Find(id);
    if (!entry) return;
    if (entry->Live()) {
        FanOut();  // what was published before the stream ends still reaches it
        entry = Find(id);
        if (!entry) return;  // the walk's gone callback ended it
    }
    if (walking_) {
        // The walk may be past it or still on its way: what it would have got, and what came
        // since, go before its end, and it leaves the array when the walk is done.
        if (entry->Live()) {
            if (entry->walked != walks_) WriteFor(*entry, *walking_);
            if (writing_ && !queued_.empty()) writing_();
            WriteFor(*entry, queued_);
        }
        Finish(*entry);
        Forget(*entry);
        entry->ended = true;
        endedInWalk_ = true;
        return;
    }
    Finish(*entry);
    Remove(places_[entry->place].at);
}

void Streams::EndAllOf(Owner owner) {
    for (uint32_t place; (place = FirstOf(owner)) != kNone;) End(IdOf(entries_[places_[place].at]));
}

int Streams::EndAll() {
    FanOut();
    int live = 0;
    // From the end, so that no entry moves.
    for (size_t at = entries_.size(); at-- > 0;) {
        if (at >= entries_.size() || entries_[at].ended) continue;
        live += entries_[at].Live() ? 1 : 0;
        End(IdOf(entries_[at]));
    }
    return live;
}

void Streams::Remove(size_t at) {
    assert(at < entries_.size());
    if (!entries_[at].ended) Forget(entries_[at]);
    const size_t last = entries_.size() - 1;
    if (at != last) {
        entries_[at] = entries_[last];
        if (!entries_[at].ended) places_[entries_[at].place].at = uint32_t(at);
    }
    entries_.pop_back();
}

void Streams::Forget(const Entry& entry) {
    uint32_t* link = &firstOf_[entry.owner];
    while (*link != entry.place) {
        assert(*link != kNone);
        link = &entries_[places_[*link].at].nextOfOwner;
    }
    *link = entry.nextOfOwner;
    Place& place = places_[entry.place];
    place.at = kNone;
    ++place.generation;  // the id handed out for it is no one's now
    freePlaces_.push_back(entry.place);
}

Streams::Id Streams::IdOf(const Entry& entry) const {
    return (uint64_t(options_.share) << kShareShift) |
           (uint64_t(places_[entry.place].generation & kGenerationMask) << kGenerationShift) | (uint64_t(entry.place) + 1);
}

const Streams::Entry* Streams::Find(Id id) const {
    if (!Owns(id)) return nullptr;
    const uint64_t number = id & 0xFFFFFFFFu;
    if (number == 0 || number > places_.size()) return nullptr;
    const Place& place = places_[number - 1];
    if (place.at == kNone || (place.generation & kGenerationMask) != ((id >> kGenerationShift) & kGenerationMask))
        return nullptr;
    const Entry& entry = entries_[place.at];
    return entry.ended ? nullptr : &entry;
}

Streams::Entry* Streams::Find(Id id) { return const_cast<Entry*>(std::as_const(*this).Find(id)); }

std::vector<Streams::Id> Streams::Of(Owner owner) const {
    std::vector<Id> ids;
    for (uint32_t place = FirstOf(owner); place != kNone; place = entries_[places_[place].at].nextOfOwner)
        ids.push_back(IdOf(entries_[places_[place].at]));
    return ids;
}

int Streams::CountOf(Owner owner) const {
    int count = 0;
    for (uint32_t place = FirstOf(owner); place != kNone; place = entries_[places_[place].at].nextOfOwner) ++count;
    return count;
}

bool Streams::Live(Id id) const {
    const Entry* entry = Find(id);
    return entry && entry->Live();
}

bool Streams::AnyLive(Owner owner) const {
    for (uint32_t place = FirstOf(owner); place != kNone; place = entries_[places_[place].at].nextOfOwner)
        if (entries_[places_[place].at].Live()) return true;
    return false;
}
