#include "http/streams.h"

#include "base/trace.h"
#include "net/control_array.h"
#include "net/socket_control.h"

#include <algorithm>
#include <cassert>

namespace {

const SharedText kComment = std::make_shared<const std::string>("<!-- -->\r\n");
const std::vector<Streams::Id> kNoStreams;

}  // namespace

bool Streams::Entry::Live() const { return !ended && slot.LiveOn(*sock); }

Streams::Streams(ControlArray& connections, Options options)
    : connections_(connections), options_(options), keepAliveText_(options.keepAliveText ? options.keepAliveText : kComment) {
    fanOutTimer_.setSingleShot(true);
    fanOutTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&fanOutTimer_, &QTimer::timeout, &fanOutTimer_, [this] { FanOut(); });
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
    const Id id = (uint64_t(options_.share) << kShareShift) | ++lastId_;
    entries_.push_back({sock, slot, id, owner, ChunkFraming(opening.framed), sweeps_});
    at_[id] = entries_.size() - 1;
    of_[owner].push_back(id);
    for (const SharedText& text : replay) Write(entries_.back(), text);
    if (!keepAlive_.isActive()) keepAlive_.start();
    return id;
}

void Streams::Publish(SharedText text, Audience audience) {
    queued_.push_back({std::move(text), audience});
    ScheduleFanOut();
}

void Streams::ScheduleFanOut() {
    if (queued_.size() > 1 || fanOutTimer_.isActive()) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextFanOut_ - std::chrono::steady_clock::now());
    if (wait.count() > 0) {
        fanOutTimer_.start(wait);
        return;
    }
    connections_.AtEndOfTurn([self = std::weak_ptr<Streams*>(self_)] {
        if (const auto streams = self.lock()) (*streams)->FanOut();
    });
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

void Streams::FanOut() {
    if (writing_) writing_();  // also for an opening's replay, which comes through here first
    if (queued_.empty() || walking_) return;
    fanOutTimer_.stop();
    const auto started = std::chrono::steady_clock::now();
    std::vector<Outgoing> texts;
    texts.swap(queued_);
    walking_ = &texts;
    ++walks_;
    // A stream found gone leaves the array, and another takes its place: it is visited next.
    for (size_t at = 0; at < entries_.size();) {
        Entry& entry = entries_[at];
        if (entry.Live()) {
            entry.walked = walks_;
            for (const Outgoing& text : texts)
                if (text.audience.Includes(entry.owner))
                    entry.framing.Frame(text.text, [this](Piece piece) { pieces_.push_back(std::move(piece)); });
            if (!pieces_.empty()) {
                entry.lastWrite = sweeps_;
                entry.sock->SendPiecesNow(pieces_);  // a write that went out whole completes in it
            }
            ++at;
            continue;
        }
        // A later connection on the same slot is someone else's: it is left alone.
        const bool gone = !entry.ended;
        const Id id = entry.id;
        const Owner owner = entry.owner;
        if (gone) Finish(entry);
        Remove(at);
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
    // A walk with one text has kept up: the next goes at once. A walk with several is a room whose
    // lines come faster than it walks, which then rests before its next walk.
    const auto ended = std::chrono::steady_clock::now();
    const auto rest =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>((ended - started) * (1 - kFanOutShare) / kFanOutShare);
    nextFanOut_ = texts.size() > 1 ? ended + rest : ended;
    // Keep the storage for the next turn, unless a text came meanwhile (its walk is scheduled).
    if (queued_.empty()) {
        texts.clear();
        queued_.swap(texts);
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
    Remove(at_.at(id));
}

void Streams::EndAllOf(Owner owner) {
    while (true) {
        const std::vector<Id>& ids = Of(owner);
        if (ids.empty()) return;
        End(ids.front());
    }
}

int Streams::EndAll() {
    FanOut();
    int live = 0;
    while (!at_.empty()) {
        const Id id = at_.begin()->first;
        live += Live(id) ? 1 : 0;
        End(id);
    }
    return live;
}

void Streams::Remove(size_t at) {
    assert(at < entries_.size());
    if (!entries_[at].ended) Forget(entries_[at]);
    const size_t last = entries_.size() - 1;
    if (at != last) {
        entries_[at] = entries_[last];
        if (!entries_[at].ended) at_[entries_[at].id] = at;
    }
    entries_.pop_back();
}

void Streams::Forget(const Entry& entry) {
    at_.erase(entry.id);
    const auto owned = of_.find(entry.owner);
    assert(owned != of_.end());
    std::erase(owned->second, entry.id);
    if (owned->second.empty()) of_.erase(owned);
}

Streams::Entry* Streams::Find(Id id) {
    const auto found = at_.find(id);
    return found == at_.end() ? nullptr : &entries_[found->second];
}

const Streams::Entry* Streams::Find(Id id) const {
    const auto found = at_.find(id);
    return found == at_.end() ? nullptr : &entries_[found->second];
}

const std::vector<Streams::Id>& Streams::Of(Owner owner) const {
    const auto found = of_.find(owner);
    return found == of_.end() ? kNoStreams : found->second;
}

bool Streams::Live(Id id) const {
    const Entry* entry = Find(id);
    return entry && entry->Live();
}

bool Streams::AnyLive(Owner owner) const {
    const std::vector<Id>& ids = Of(owner);
    return std::any_of(ids.begin(), ids.end(), [this](Id id) { return Live(id); });
}
