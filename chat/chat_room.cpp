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

int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A share that refills at `perSecond` up to `most`: what is left after `elapsed`.
double Refilled(double left, Clock::duration elapsed, double perSecond, double most) {
    return std::min(most, left + std::chrono::duration<double>(elapsed).count() * perSecond);
}

// How long until a share that holds `left` and refills at `perSecond` holds one; zero when it does.
Clock::duration UntilOne(double left, double perSecond) {
    if (left >= 1) return {};
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((1 - left) / perSecond));
}

}  // namespace

ChatRoom::ChatRoom(Form1& form, ChatOptions options)
    : form_(form), options_(options), keepAlive_(options.keepAlive, [this] { KeepQuietStreamsAlive(); }),
      Users(options.maxUsers) {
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
        form_.AddRoute(name, [this, route](SlotRef slot, const HttpRequest& request) {
            return (this->*route)(slot, request);
        });
    // A few sweeps per deadline, at most one a second: cheap, and a late user goes soon after.
    const auto shortest = std::min(options_.enterDeadline, options_.nameGrace);
    const auto interval = std::clamp(shortest / 4, kSweepIntervalMin, kSweepIntervalMax);
    sweep_.setInterval(interval);
    sweep_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&sweep_, &QTimer::timeout, &sweep_, [this] { Sweep(); });
    fanOutTimer_.setSingleShot(true);
    fanOutTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&fanOutTimer_, &QTimer::timeout, &fanOutTimer_, [this] { FanOut(); });
}

ChatRoom::~ChatRoom() {
    form_.StoreCommit.SetCommit({});  // a turn that ends after the room commits nothing of it
}

void ChatRoom::WriteToStream(OpenStream& stream, const SharedText& line) {
    SocketControl& sock = *stream.sock;
    keepAlive_.Wrote(sock.Index());
    stream.framing.Frame(line, [&sock](Piece piece) { sock.SendPiece(std::move(piece)); });
}

void ChatRoom::AddStream(UserIndex user, SocketControl& sock, size_t written) {
    ChatUser& person = Users[user];
    assert(person.StreamCount < ChatUser::kMaxStreams);
    person.StreamEntries[person.StreamCount++] = streams_.Add(sock, user, ChunkFraming(written));
}

bool ChatRoom::HasLiveStream(const ChatUser& user) const {
    for (int i = 0; i < user.StreamCount; ++i)
        if (streams_[user.StreamEntries[size_t(i)]].Live()) return true;
    return false;
}

void ChatRoom::DropStream(int at) {
    OpenStream& entry = streams_[at];
    if (entry.Live()) entry.framing.Ending([&entry](Piece piece) { entry.sock->SendPiece(std::move(piece)); });
    if (SocketControl* sock = entry.slot.Find(form_.wServer)) sock->Close();
    // The owner forgets the entry, keeping the order of the rest; the entry moved into its place
    // is renamed in its owner's list (who may be the same person).
    ChatUser& owner = Users[entry.user];
    auto* const begin = owner.StreamEntries.begin();
    auto* const end = begin + owner.StreamCount;
    auto* const place = std::find(begin, end, at);
    assert(place != end);
    std::copy(place + 1, end, place);
    --owner.StreamCount;
    const int last = streams_.Size() - 1;
    if (const UserIndex moved = streams_.Remove(at)) {
        ChatUser& mover = Users[moved];
        std::replace(mover.StreamEntries.begin(), mover.StreamEntries.begin() + mover.StreamCount, last, at);
    }
}

void ChatRoom::DropGoneStreams(ChatUser& user) {
    for (int i = 0; i < user.StreamCount;) {
        if (streams_[user.StreamEntries[size_t(i)]].Live())
            ++i;
        else
            DropStream(user.StreamEntries[size_t(i)]);
    }
}

void ChatRoom::EndStream(ChatUser& user) {
    FanOut();  // what was posted before the streams end still reaches them
    while (user.HasStreams()) DropStream(user.StreamEntries[0]);
}

int ChatRoom::EndAllStreams() {
    int ended = 0;
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i) {
        ChatUser& user = Users[i];
        for (int s = 0; s < user.StreamCount; ++s) ended += streams_[user.StreamEntries[size_t(s)]].Live() ? 1 : 0;
        EndStream(user);
        if (!user.Address.empty() && !user.StreamGoneAt) StoreKey(user);
    }
    CommitStore();
    if (unstoredLines_ > 0)
        form_.Notice(std::to_string(unstoredLines_) + " posted lines went unstored while the store failed");
    return ended;
}

void ChatRoom::StreamGone(ChatUser& user) {
    EndStream(user);
    if (user.StreamGoneAt) return;
    user.StreamGoneAt = Clock::now();
    // Listed as away for the grace, so no one addresses them as if they were there.
    Users.PresenceChanged();
    MarkPresence("away", user);
    StoreKey(user);  // last seen now: a restart within the grace still finds them
}

bool ChatRoom::AwayPastGrace(ChatUser& user) {
    if (user.Address.empty()) return false;
    if (user.HasStreams()) {
        if (HasLiveStream(user)) return false;
        StreamGone(user);
    }
    return user.StreamGoneAt && Clock::now() - *user.StreamGoneAt >= options_.nameGrace;
}

void ChatRoom::RemoveGoneStreams() {
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i)
        if (AwayPastGrace(Users[i])) RemoveUser(i);
}

void ChatRoom::RemoveUser(UserIndex user, std::string_view ending, bool always) {
    ChatUser& person = Users[user];
    if (person.Address.empty()) return;
    ForgetKey(person);
    EndStream(person);
    const bool announced = !person.EntryPending || always;
    const ChatUser gone = person;
    Users.RemoveUser(user);
    MarkPresence("leave", gone);
    if (host_) host_->Left(gone);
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
        if (!user.HasStreams() && !user.StreamGoneAt) {
            if (now - user.EnteredAt < options_.enterDeadline) {
                waiting = true;
                continue;
            }
            Trace("user ", i, " opened no stream in time; removed");
            RemoveUser(i);
            continue;
        }
        if (AwayPastGrace(user)) {
            Trace("user ", i, " did not come back in time; removed");
            RemoveUser(i);
            continue;
        }
        waiting = true;  // a stream that goes is noticed within a sweep, so its grace starts then
    }
    const double perSecond = options_.registrationsPerMinute / 60.0;
    std::erase_if(registrations_, [&](const auto& entry) {
        return Refilled(entry.second.left, now - entry.second.at, perSecond, options_.registrationsPerMinute) >=
               options_.registrationsPerMinute;
    });
    std::erase_if(addressPosts_, [&](const auto& entry) {
        return Refilled(entry.second.left, now - entry.second.at, options_.addressPostRate,
                        options_.addressPostBurst) >= options_.addressPostBurst;
    });
    RefreshStoredKeys();
    if (!waiting && registrations_.empty() && addressPosts_.empty()) sweep_.stop();
}

std::vector<std::string> ChatRoom::KeyHashes(const HttpRequest& request) const {
    std::vector<std::string> hashes;
    for (const std::string& key : KeysOfRequest(request.Headers, KeyCookieName(form_.ListeningPort(), request.Secure)))
        hashes.push_back(PersonKeyHash(key));
    return hashes;
}

bool ChatRoom::CarriesKeyOf(const ChatUser& user, const std::vector<std::string>& keyHashes) const {
    return !user.KeyHash.empty() && std::find(keyHashes.begin(), keyHashes.end(), user.KeyHash) != keyHashes.end();
}

ChatRoom::Wait ChatRoom::TakePostToken(ChatUser& user, const std::string& address) {
    const auto now = Clock::now();
    Wait wait{};
    if (options_.postRate > 0) {
        user.PostTokens = Refilled(user.PostTokens, now - user.PostTokensAt, options_.postRate, options_.postBurst);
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
    while (kept.size() > size_t(options_.history) || bytes > ChatOptions::kMaxHistoryBytes) {
        bytes -= kept.front().chunk->size();
        kept.pop_front();
    }
}
