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
    SocketControl* sock = slot.Find(connections_);
    if (!sock || !slot.LiveOn(*sock)) return 0;
    Store();  // the replay shows what is queued: it is stored before anyone sees it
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
    // The queued texts are in the replay already: the new stream gets them once.
    entries_.push_back({sock, slot, ChunkFraming(opening.framed), place, owner, kNone, sweeps_, Next()});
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
    if (!walk_.on && queued_.empty()) firstQueued_ = std::chrono::steady_clock::now();
    queued_.push_back({std::move(text), audience});
    // A walk under way takes it along; otherwise one comes at the end of the turn.
    if (walk_.on || scheduled_) return;
    scheduled_ = true;
    connections_.AtEndOfTurn([self = std::weak_ptr<Streams*>(self_)] {
        if (const auto streams = self.lock()) {
            (*streams)->scheduled_ = false;
            (*streams)->FanOutWhenFree();
        }
    });
}

void Streams::FanOutWhenFree() {
    if (inWalk_) return;
    if (!walk_.on) {
        // A gathering walk looks at the end of every turn that adds to it whether its time is up.
        if (queued_.empty() || (fanOutTimer_.isActive() && !gathering_)) return;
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
        StartWalk();
    }
    GoOn();
}

void Streams::Store() {
    if (writing_) writing_();
    stored_ = Next();
}

void Streams::Write(Entry& entry, const SharedText& text) {
    entry.lastWrite = sweeps_;
    SocketControl& sock = *entry.sock;
    entry.framing.Frame(text, [&sock](Piece piece) { sock.SendPiece(std::move(piece)); });
}

void Streams::WriteLacking(Entry& entry) {
    assert(entry.had >= first_);
    if (entry.had == Next()) return;
    if (stored_ < Next()) Store();
    for (Number number = entry.had; number < Next(); ++number) {
        const Outgoing& text = queued_[size_t(number - first_)];
        if (text.audience.Includes(entry.owner)) Write(entry, text.text);
    }
    entry.had = Next();
}

void Streams::FrameLacking(Entry& entry) {
    assert(entry.had >= first_);
    const Number to = Next();
    if (run_.from != entry.had || run_.to != to) {
        run_.from = entry.had;
        run_.to = to;
        run_.shared = true;
        run_.bytes = 0;
        run_.pieces.clear();
        for (Number number = entry.had; number < to && run_.shared; ++number) {
            const Outgoing& text = queued_[size_t(number - first_)];
            run_.shared = text.audience.from == 0;
            if (text.text->empty()) continue;
            run_.pieces.push_back(WholePiece(text.text));
            run_.bytes += text.text->size();
        }
    }
    if (run_.shared && entry.framing.TakeWithin(run_.bytes)) {
        pieces_ = run_.pieces;
    } else {
        for (Number number = entry.had; number < to; ++number) {
            const Outgoing& text = queued_[size_t(number - first_)];
            if (text.audience.Includes(entry.owner))
                entry.framing.Frame(text.text, [this](Piece piece) { pieces_.push_back(std::move(piece)); });
        }
    }
    entry.had = to;
}

bool Streams::WorkWaiting() const { return options_.workWaiting && options_.workWaiting(); }

std::chrono::steady_clock::time_point Streams::GatherUntil() const {
    if (firstQueued_ - walkEnded_ >= kGather) return {};
    // One poster answered is a room at its own pace; several at once are a flood that comes back.
    if (!options_.releasedReplies || options_.releasedReplies() - releasedAtWalk_ < kGatherReplies) return {};
    return firstQueued_ + kGather;
}

void Streams::StartWalk() {
    fanOutTimer_.stop();
    gathering_ = false;
    walk_.on = true;
    walk_.at = 0;
    walk_.least = Next();
    walk_.spent = {};
}

void Streams::GoOn() {
    assert(walk_.on && !inWalk_);
    inWalk_ = true;
    auto resumed = std::chrono::steady_clock::now();
    size_t slice = 0;
    auto sliceStart = resumed;
    for (;;) {
        // A stream found gone leaves the array, and another takes its place: it is visited next.
        while (walk_.at < entries_.size()) {
            // A slice ends after kSlice streams or the slice's time, whichever comes first: a walk
            // that carries many lines writes much into each stream, and by the count alone a slice
            // of it can take a tenth of a second.
            if (++slice == kSlice || std::chrono::steady_clock::now() - sliceStart >= options_.sliceTime) {
                slice = 0;
                sliceStart = std::chrono::steady_clock::now();
                if (WorkWaiting()) {
                    // The rest of the walk comes in the loop's next pass, after what waits; what is
                    // published meanwhile joins it.
                    walk_.spent += std::chrono::steady_clock::now() - resumed;
                    inWalk_ = false;
                    fanOutTimer_.start(0);
                    return;
                }
            }
            Entry& entry = entries_[walk_.at];
            if (entry.Live()) {
                if (entry.had != Next()) {
                    if (stored_ < Next()) Store();  // a text that joined the walk is stored first
                    FrameLacking(entry);
                    if (!pieces_.empty()) {
                        entry.lastWrite = sweeps_;
                        entry.sock->SendPiecesNow(pieces_);  // a write that went out whole completes in it
                    }
                }
                walk_.least = std::min(walk_.least, entry.had);
                ++walk_.at;
                continue;
            }
            // A later connection on the same slot is someone else's: it is left alone.
            const bool gone = !entry.ended;
            const Id id = IdOf(entry);
            const Owner owner = entry.owner;
            if (gone) Finish(entry);
            if (!gone) --endedInWalk_;
            Remove(walk_.at);
            if (gone && gone_) gone_(id, owner);
        }
        EndPass();
        if (walk_.least == Next()) break;
        // The streams passed before the last texts came lack them: the next pass starts at once.
        walk_.at = 0;
        walk_.least = Next();
        walk_.spent = {};
        resumed = std::chrono::steady_clock::now();
    }
    walk_.on = false;
    inWalk_ = false;
    run_ = {};
    // The next walk lets other work go first, for a while that grows with the own time of this
    // walk's last pass (a walk that others' texts kept going has given way every slice already).
    const auto ended = std::chrono::steady_clock::now();
    const auto spent = walk_.spent + (ended - resumed);
    walkEnded_ = ended;
    if (options_.releasedReplies) releasedAtWalk_ = options_.releasedReplies();
    restUntil_ = ended + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spent * (1 - kFanOutShare) /
                                                                                       kFanOutShare);
}

void Streams::EndPass() {
    if (endedInWalk_ > 0)
        for (size_t at = 0; at < entries_.size();) {
            if (entries_[at].ended)
                Remove(at);
            else
                ++at;
        }
    endedInWalk_ = 0;
    // Every stream left has been given the texts below the pass's least.
    while (first_ < walk_.least) {
        queued_.pop_front();
        ++first_;
    }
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
    // What was published before the stream ends still reaches it, and only once.
    if (entry->Live()) WriteLacking(*entry);
    Finish(*entry);
    if (walk_.on) {
        // The walk may be past it or still on its way: it leaves the array when the pass is over.
        Forget(*entry);
        entry->ended = true;
        ++endedInWalk_;
        return;
    }
    Remove(places_[entry->place].at);
}

void Streams::EndAllOf(Owner owner) {
    for (uint32_t place; (place = FirstOf(owner)) != kNone;) End(IdOf(entries_[places_[place].at]));
}

int Streams::EndAll() {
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
