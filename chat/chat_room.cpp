/*
 * Keeps the room's people and lines over time: who is present, away or gone, which lines are
 * remembered, stored and sent, and how often an address may post or register. A person's
 * departure, once their grace runs out, becomes a chat line that takes the same path as other
 * posted lines: numbered, remembered, shown to the host, added to the store, then broadcast. A
 * timer sweep ends entries and absences that ran too long, and it runs only while there is
 * something to wait for. Rate limits are shares that refill with time and are brought up to date
 * when they are used, with no timer of their own.
 */
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/line_markers.h"
#include "chat/person_key.h"
#include "chat/time_text.h"
#include "text/html.h"
#include "base/trace.h"

#include <algorithm>
#include <cassert>

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time for stored records, which must mean the same after a restart; waits and
// deadlines use the steady clock, which does not jump when the system time is set.
int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A share that refills at `perSecond` up to `most`: what is left after `elapsed`.
double Refilled(double left, Clock::duration elapsed, double perSecond, double most) {
    // With 0.5 left, 2 seconds at 0.25 a second give 1.0; a long pause gives no more than `most`.
    return std::min(most, left + std::chrono::duration<double>(elapsed).count() * perSecond);
}

// How long until a share that holds `left` and refills at `perSecond` holds one; zero when it does.
Clock::duration UntilOne(double left, double perSecond) {
    if (left >= 1) return {};
    // Rounded up, so that whoever waits this long finds a whole one. Holding 0.4 at 0.5 a second
    // gives 0.6 / 0.5 = 1.2 seconds. `perSecond` must be above zero; the callers skip the limit
    // otherwise.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((1 - left) / perSecond));
}

}  // namespace

ChatRoom::ChatRoom(Site& site, ChatOptions options)
    : site_(site), options_(options),
      streams_(site.MakeStreams({.keepAlive = options.keepAlive,
                                 .keepAliveText = nullptr,
                                 .share = 0,
                                 .workWaiting = [&site] { return site.WorkWaiting(); },
                                 .releasedReplies = [&site] { return site.StoreCommit().Released(); }})),
      Users(options.maxUsers) {
    // Remember casts this to size_t, where a negative count would become a huge limit. Zero keeps
    // no lines.
    options_.history = std::clamp(options_.history, 0, ChatOptions::kMaxHistory);
    using RoomRoute = Reply (ChatRoom::*)(SlotRef, const HttpRequest&);
    static constexpr std::pair<const char*, RoomRoute> kRoutes[] = {
        {"frames.html", &ChatRoom::FramesRoute},
        {"banner.html", &ChatRoom::BannerRoute},
        {"body.html", &ChatRoom::BodyRoute},
        {"history.html", &ChatRoom::HistoryRoute},
        {"search.html", &ChatRoom::SearchRoute},
    };
    for (const auto& [name, route] : kRoutes)
        site_.AddRoute(name, [this, route = route](SlotRef slot, const HttpRequest& request) {
            return (this->*route)(slot, request);
        });
    // A few sweeps per deadline, at most one a second: cheap, and a late user goes soon after.
    const auto shortest = std::min(options_.enterDeadline, options_.nameGrace);
    // Deadlines of 20 and 60 seconds give a sweep every 5 seconds, before the clamp.
    const auto interval = std::clamp(shortest / 4, kSweepIntervalMin, kSweepIntervalMax);
    sweep_.setInterval(interval);
    sweep_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&sweep_, &QTimer::timeout, &sweep_, [this] { Sweep(); });
    streams_->OnWriting([this] { CommitStore(); });  // a line any stream gets is in the file
    streams_->OnGone([this](StreamSet::Id, StreamSet::Owner owner) {
        const auto user = UserIndex(owner);
        // The person is away once their last stream has gone.
        if (!HasStreams(user)) StreamGone(user);
        // The sweep may have stopped, and only it ends the grace that has just begun.
        StartSweep();
    });
}

ChatRoom::~ChatRoom() {
    site_.StoreCommit().SetCommit({});  // a turn that ends after the room commits nothing of it
}

void ChatRoom::EndStream(UserIndex user) { streams_->EndAllOf(StreamSet::Owner(user)); }

int ChatRoom::EndAllStreams() {
    int ended = 0;
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i) {
        ChatUser& user = Users[i];
        // Counted before EndStream, while the streams can still be told live from ended.
        for (const StreamSet::Id id : streams_->Of(StreamSet::Owner(i))) ended += streams_->Live(id) ? 1 : 0;
        EndStream(i);
        // Someone already away had their key stored by StreamGone, with the time they were last
        // seen.
        if (!user.Address.empty() && !user.AwaySince) StoreKey(user);
    }
    CommitStore();
    if (unstoredLines_ > 0)
        site_.Notice(std::to_string(unstoredLines_) + " posted lines went unstored while the store failed");
    return ended;
}

void ChatRoom::StreamGone(UserIndex index) {
    EndStream(index);
    ChatUser& user = Users[index];
    // Both the stream callback and AwayPastGrace can lead here; the first call sets the time, so a
    // repeat does not lengthen the grace.
    if (user.AwaySince) return;
    user.AwaySince = Clock::now();
    // Listed as away for the grace, so no one addresses them as if they were there.
    Users.PresenceChanged();
    MarkPresence("away", user);
    StoreKey(user);  // last seen now: a restart within the grace still finds them
}

// More than a test: when a person's streams are all still listed but none is live, this marks them
// away, and their grace starts now. Someone who never opened a stream has no AwaySince and gets
// false; Sweep holds them to enterDeadline instead.
bool ChatRoom::AwayPastGrace(UserIndex index) {
    ChatUser& user = Users[index];
    if (user.Address.empty()) return false;
    if (HasStreams(index)) {
        if (HasLiveStream(index)) return false;
        StreamGone(index);
    }
    return user.AwaySince && Clock::now() - *user.AwaySince >= options_.nameGrace;
}

void ChatRoom::RemoveGoneStreams() {
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i)
        if (AwayPastGrace(i)) RemoveUser(i);
}

void ChatRoom::RemoveUser(UserIndex user, std::string_view ending, bool always) {
    ChatUser& person = Users[user];
    if (person.Address.empty()) return;
    ForgetKey(person);
    EndStream(user);
    const bool announced = !person.EntryPending || always;
    // A copy, since `person` refers to the slot that the next line gives up, while the marker, the
    // host and the leaving line still need the name and address.
    const ChatUser gone = person;
    Users.RemoveUser(user);
    MarkPresence("leave", gone);
    if (host_) host_->Left(gone);
    // An entry still pending leaves without a chat line, unless `always` asks for one.
    if (!announced) return;
    std::string line = "<br></a>(" + TimeText() + ") " + HtmlEscape(gone.DisplayName) + std::string(ending) + "<br>\r\n\r\n";
    Trace("Chat to post: ", line);
    // The transcript keeps the ending as the line's action: "leaves the room".
    const std::string action(ending.substr(ending.find_first_not_of(' ') == std::string_view::npos ? ending.size()
                                                                                                  : ending.find_first_not_of(' ')));
    PostLine(std::move(line), {0, gone.DisplayName, 0, gone.Address, {}, 0, action, {}, {}});
}

void ChatRoom::StartSweep() {
    if (!sweep_.isActive()) sweep_.start();
}

void ChatRoom::Sweep() {
    const auto now = Clock::now();
    bool waiting = false;
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i) {
        ChatUser& user = Users[i];
        if (user.Address.empty()) continue;
        // Entered, but no stream has opened yet: enterDeadline applies, not the grace.
        if (!HasStreams(i) && !user.AwaySince) {
            if (now - user.EnteredAt < options_.enterDeadline) {
                waiting = true;
                continue;
            }
            Trace("user ", i, " opened no stream in time; removed");
            RemoveUser(i);
            continue;
        }
        if (AwayPastGrace(i)) {
            Trace("user ", i, " did not come back in time; removed");
            RemoveUser(i);
            continue;
        }
        waiting = true;  // a stream that goes is noticed within a sweep, so its grace starts then
    }
    const double perSecond = options_.registrationsPerMinute / 60.0;
    // A full share can be forgotten, because a new entry starts full as well. At 6 registrations a
    // minute, 0.1 a second, an emptied share is dropped after 60 seconds.
    std::erase_if(registrations_, [&](const auto& entry) {
        return Refilled(entry.second.left, now - entry.second.at, perSecond, options_.registrationsPerMinute) >=
               options_.registrationsPerMinute;
    });
    std::erase_if(addressPosts_, [&](const auto& entry) {
        return Refilled(entry.second.left, now - entry.second.at, options_.addressPostRate,
                        options_.addressPostBurst) >= options_.addressPostBurst;
    });
    RefreshStoredKeys();
    // StartSweep wakes the timer again when a stream goes or a share is used.
    if (!waiting && registrations_.empty() && addressPosts_.empty()) sweep_.stop();
}

std::vector<std::string> ChatRoom::KeyHashes(const HttpRequest& request) const {
    std::vector<std::string> hashes;
    for (const std::string& key : KeysOfRequest(request.Headers, KeyCookieName(site_.ListeningPort(), request.Secure)))
        hashes.push_back(PersonKeyHash(key));
    return hashes;
}

bool ChatRoom::CarriesKeyOf(const ChatUser& user, const std::vector<std::string>& keyHashes) const {
    // A person without a key hash matches no request, not even one whose list holds an empty hash.
    return !user.KeyHash.empty() && std::find(keyHashes.begin(), keyHashes.end(), user.KeyHash) != keyHashes.end();
}

ChatRoom::Wait ChatRoom::TakePostToken(ChatUser& user, const std::string& address) {
    const auto now = Clock::now();
    Wait wait{};
    if (options_.postRate > 0) {
        user.PostTokens = Refilled(user.PostTokens, now - user.PostTokensAt, options_.postRate, options_.postBurst);
        // Moves along with the refill even when the post is refused, or the same seconds would be
        // credited twice.
        user.PostTokensAt = now;
        wait = std::max(wait, UntilOne(user.PostTokens, options_.postRate));
    }
    Allowance* shared = nullptr;
    if (options_.addressPostRate > 0) {
        const double most = options_.addressPostBurst;
        auto [entry, fresh] = addressPosts_.try_emplace(address, Allowance{most, now});
        shared = &entry->second;
        if (!fresh) shared->left = Refilled(shared->left, now - shared->at, options_.addressPostRate, most);
        shared->at = now;
        wait = std::max(wait, UntilOne(shared->left, options_.addressPostRate));
        // Keeps the sweep running until this share is full again and can be dropped.
        StartSweep();
    }
    if (wait > Wait::zero()) return wait;
    if (options_.postRate > 0) user.PostTokens -= 1;
    if (shared) shared->left -= 1;
    return {};
}

ChatRoom::Wait ChatRoom::TakeRegistration(const std::string& address) {
    if (options_.registrationsPerMinute <= 0) return {};
    const auto now = Clock::now();
    // The figure is both the burst and the refill: 6 allows six at once from a new address, then
    // one every 10 seconds.
    const double most = options_.registrationsPerMinute;
    auto [entry, fresh] = registrations_.try_emplace(address, Allowance{most, now});
    Allowance& allowance = entry->second;
    if (!fresh) allowance.left = Refilled(allowance.left, now - allowance.at, most / 60.0, most);
    allowance.at = now;
    StartSweep();
    if (const Wait wait = UntilOne(allowance.left, most / 60.0); wait > Wait::zero()) return wait;
    allowance.left -= 1;
    return {};
}

// Gives the line its number and passes it on in a fixed order. `bytes` is moved into the store's
// record only after the chunk and the host have used it, and the broadcast comes last, so the
// commit made when streams write already includes the line.
int64_t ChatRoom::PostLine(std::string bytes, StoredLine record, const ChatUser* poster, Audience audience,
                           std::string_view hostBytes) {
    const int64_t number = ++lastLine_;
    const SharedText chunk = std::make_shared<const std::string>(LineMarker(number) + bytes);
    Remember({number, chunk, record.privateFrom.value_or(""), record.privateTo.value_or("")});
    record.timeUtcMs = UtcNowMs();
    record.number = number;
    // A whisper reaches the host as who whispered to whom, without its text.
    if (host_) host_->LinePosted(number, record, hostBytes.empty() ? std::string_view(bytes) : hostBytes, poster);
    if (store_) {
        record.bytes = std::move(bytes);
        store_->AddLine(std::move(record));
    }
    Broadcast(chunk, audience);
    return number;
}

// True for any number handed out so far, even when the line has dropped out of memory: the store
// and open pages may still hold it, so both are told.
bool ChatRoom::DeleteLine(int64_t number) {
    if (number <= 0 || number > lastLine_) return false;
    for (auto [kept, bytes] : {std::pair{&history_, &historyBytes_}, std::pair{&whispers_, &whisperBytes_}}) {
        const auto line = std::find_if(kept->begin(), kept->end(), [&](const RoomLine& l) { return l.number == number; });
        if (line != kept->end()) {
            *bytes -= line->chunk->size();
            kept->erase(line);
        }
    }
    if (store_) store_->DeleteLine(number);
    Broadcast(std::make_shared<const std::string>(DeleteMarker(number)));
    return true;
}

void ChatRoom::ClearHistory() {
    history_.clear();
    historyBytes_ = 0;
    whispers_.clear();
    whisperBytes_ = 0;
    // Kept in the file too, or a restart would replay what the host cleared.
    if (!store_) return;
    // Numbering goes on from lastLine_, so lines posted later have higher numbers than those
    // cleared here.
    store_->ClearHistory(lastLine_);
}

void ChatRoom::Remember(RoomLine line) {
    if (options_.history == 0) return;
    // Whispers are kept apart, so that no page that shows the room's history can show one.
    const bool whisper = line.Private();
    std::deque<RoomLine>& kept = whisper ? whispers_ : history_;
    size_t& bytes = whisper ? whisperBytes_ : historyBytes_;
    bytes += line.chunk->size();
    kept.push_back(std::move(line));
    // Whichever limit is passed first drops the oldest lines. A single line larger than the byte
    // limit drops itself too, which leaves the list empty and the count at zero, so the loop ends.
    while (kept.size() > size_t(options_.history) || bytes > ChatOptions::kMaxHistoryBytes) {
        bytes -= kept.front().chunk->size();
        kept.pop_front();
    }
}
