// ChatRoom: the chat pages of the server. Entering the room (frames.html) registers a person and
// answers with the frameset; the banner (banner.html) shows their name and the people present and,
// when it carries a query, posts a chat line into every open stream; the body (body.html) is the
// never-ending message stream. The room owns the user table and the recent lines it replays to a
// newly opened stream.
//
// Every value from a request is HTML-escaped where it enters a page, after any decoding, so no
// participant can put markup or script into anyone's page. Names are still stored and compared
// exactly as received. A user who has not opened a stream within the entering deadline is
// removed, so registrations alone cannot fill the room.
//
// Only a person's own key (person_key.h) posts under their name, opens their stream or takes
// their name back; a request from another site changes nothing. A name whose stream has gone is
// held for its holder for the name grace, then let go. Each person posts at most postRate lines a
// second (bursts of postBurst), and all the people of one address together at most
// addressPostRate (bursts of addressPostBurst), since names are cheap. One address enters at most
// registrationsPerMinute people a minute and holds at most namesPerAddress names at once, those
// away within the grace included. What is refused is answered at once, with the seconds to wait
// where waiting helps, and delays no one.
//
// The room keeps its rules alone: who may enter and post, what a line says, the history, who is
// present, and the store. It sees the server only as a Site (http/site.h), and every stream's wire
// work (opening, framing, fan-out, keep-alive, ending) is its Streams' (http/streams.h), which
// names each stream's owner by the person's index and tells the room when one has gone.
//
// Where ChatRoom's members live:
//   chat_room.cpp       the constructor and its route table, ending streams, away and gone people,
//                       RemoveUser, the sweep, the shares of posts and entries, PostLine, the
//                       history (Remember, DeleteLine, ClearHistory), keys of a request
//   entering_room.cpp   FramesRoute: registering, JudgeHolder, EntryRefusal, the frameset, the
//                       sorry page, the cookie's keys
//   banner_page.cpp     BannerRoute: the banner, and what a post's verdict answers
//   posting.cpp         PostChat: who may post, ChatLine, whispers, MarkPresence
//   message_stream.cpp  BodyRoute and StartStream: a stream's opening and its replay
//   history_page.cpp    HistoryRoute, ReaderOf, the lines in memory
//   search_page.cpp     SearchRoute and its share of searches
//   transcript.cpp      AttachStore and the store's side: keys, commits, pruning
// Beside it: host_room.h (the host's controls), user_table.h (the people), and http/streams.h.
#pragma once

#include "base/limits_table.h"
#include "chat/transcript_store.h"
#include "chat/user_table.h"
#include "http/reply.h"
#include "http/site.h"
#include "http/stream_set.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <deque>
#include <unordered_map>
#include <vector>
#include <string>

// The page that answers a request from another site's page: nothing was done.
inline constexpr std::string_view kFromAnotherSitePage =
    "<html><h1>Refused</h1><p>This request came from a page of another site, so the room did not act on it.";

// The page that answers someone who is not in the room asking for its history or a search.
inline constexpr std::string_view kOnlyPeoplePresentPage =
    "<html><h1>Only for the people in the room</h1><p>Only the people in the room can read its history "
    "and search it. <a href=\"login.html\" target=\"_top\">Enter the room</a>";
// A Retry-After of `wait`: whole seconds, at least one.
inline std::chrono::seconds RetrySeconds(std::chrono::steady_clock::duration wait) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}
inline std::string RetryAfterLine(std::chrono::seconds wait) {
    return "Retry-After: " + std::to_string(wait.count()) + "\r\n";
}

// The room's sweep for late and gone people runs a few times per deadline, within these bounds.
inline constexpr std::chrono::milliseconds kSweepIntervalMin{10};
inline constexpr std::chrono::milliseconds kSweepIntervalMax{1000};

// A line the room posted, as its history keeps it: its number in the room (unique, increasing,
// and with a store the transcript row's id) and its chunk as every stream gets it. A private line
// (a whisper) names its two parties by their keys' hashes, and goes to their streams alone.
struct RoomLine {
    int64_t number = 0;
    SharedText chunk;
    std::string privateFrom;  // empty: a line everyone sees
    std::string privateTo;
    bool Private() const { return !privateTo.empty(); }
    // Whether a stream of the person whose key has `keyHash` may replay it.
    bool ReplaysTo(const std::string& keyHash) const {
        return !Private() || (!keyHash.empty() && (keyHash == privateFrom || keyHash == privateTo));
    }
};

// Who a line being written goes to: everyone, or the streams of a whisper's two parties (each
// stream's owner is its person's index).
using Audience = StreamSet::Audience;

struct ChatOptions {
    static constexpr int kMaxHistory = LimitOf(Limit::History).high;
    // The replayed lines together stay under this, so a replay fits a stream's output limit.
    static constexpr size_t kMaxHistoryBytes = 512 * 1024;
    int history = DefaultOf(Limit::History);  // chat lines replayed to a newly opened stream
    // The time a person has to open a stream after entering.
    std::chrono::milliseconds enterDeadline = DefaultMillisecondsOf(Limit::EnterDeadline);
    int16_t maxUsers = UserTable::kMaxUsers;           // fewer only for tests
    // How long a gone stream's name is held for its holder.
    std::chrono::milliseconds nameGrace = DefaultMillisecondsOf(Limit::NameGrace);
    double postRate = DefaultOf(Limit::PostRate);  // lines a second per person; 0: no limit
    double searchRate = DefaultOf(Limit::SearchRate);  // searches a second per person; 0: no limit
    int postBurst = DefaultOf(Limit::PostBurst);   // lines at once
    int registrationsPerMinute = DefaultOf(Limit::RegistrationsPerMinute);  // per address; 0: no limit
    double addressPostRate = DefaultOf(Limit::AddressPostRate);  // lines a second per address; 0: no limit
    int addressPostBurst = DefaultOf(Limit::AddressPostBurst);   // lines at once per address
    int namesPerAddress = DefaultOf(Limit::NamesPerAddress);     // names held at once; 0: no limit
    int keepDays = DefaultOf(Limit::KeepDays);     // stored lines older than this are pruned
    int64_t keepBytes = int64_t(DefaultOf(Limit::KeepMb)) << 20;  // the oldest go while the store holds more
    std::chrono::milliseconds keepAlive = DefaultMillisecondsOf(Limit::KeepAlive);  // a quiet stream's longest silence
};

class HostRoom;

class ChatRoom {
public:
    explicit ChatRoom(Site& site, ChatOptions options = {});
    ~ChatRoom();
    ChatRoom(const ChatRoom&) = delete;
    ChatRoom& operator=(const ChatRoom&) = delete;

    // The room's routes (route_table.h), one file each: entering_room.cpp, banner_page.cpp and
    // message_stream.cpp.
    Reply FramesRoute(SlotRef slot, const HttpRequest& request);
    Reply BannerRoute(SlotRef slot, const HttpRequest& request);
    Reply BodyRoute(SlotRef slot, const HttpRequest& request);
    // The transcript's pages, for the people present alone: history_page.cpp, search_page.cpp.
    Reply HistoryRoute(SlotRef slot, const HttpRequest& request);
    Reply SearchRoute(SlotRef slot, const HttpRequest& request);

    // Ends every open stream as a complete chunked response and closes it; how many there were.
    // With a store, everyone present is recorded as seen now, so they come back after a restart.
    int EndAllStreams();

    // Keeps the room's lines and keys in `store` from now on: the recent lines come back as the
    // history, and the people whose keys were seen within the name grace come back as people
    // away, whose browsers take their names back under their keys.
    void AttachStore(std::unique_ptr<TranscriptStore> store);
    // Lines that were posted while the store could not commit them: shown to everyone, kept by
    // no file.
    uint64_t UnstoredLines() const { return unstoredLines_; }

    // The lines everyone's newly opened stream replays, oldest first; whispers are not among them.
    const std::deque<RoomLine>& History() const { return history_; }
    // Whether any of the user's streams is still connected.
    bool HasLiveStream(UserIndex user) const { return streams_->AnyLive(StreamSet::Owner(user)); }
    // The whispers among the recent lines, oldest first, each naming its two parties by their
    // keys' hashes (UserTable::HolderOfKey finds them): who whispered to whom, for the host.
    const std::deque<RoomLine>& Whispers() const { return whispers_; }
    // The number the room's latest line got (0: none yet).
    int64_t LastLineNumber() const { return lastLine_; }

    // The host's controls (host_room.h) from now on: the room asks them who may enter, post and
    // open a stream, and tells them what happens; nullptr for none.
    void AttachHost(HostRoom* host) { host_ = host; }

private:
    friend class HostRoom;

    // What becomes of a banner request that carries a line.
    enum class PostVerdict {
        Posted, NotInRoom, NameHeld, FromAnotherSite, SlowDown, AlreadyEntered, BlankLine, Muted, Removed, SlowMode,
        NoAddressee
    };
    struct PostOutcome {
        PostVerdict verdict;
        std::chrono::seconds retryAfter{0};  // for SlowDown and SlowMode: when a line would go through again
        std::string why{};                   // for NoAddressee: a sentence for the poster
    };
    using Wait = std::chrono::steady_clock::duration;  // zero: no need to wait

    Reply FramesPage(UserIndex user, const std::string& cookieLine);
    // sorry.html saying `why`, under the status that tells a page's script whether to ask again.
    Reply SorryPage(std::string_view why, std::optional<std::chrono::seconds> retryAfter);
    // The request's keys in the order the cookie keeps them.
    std::vector<std::string> KeysToKeep(const std::vector<std::string>& keys) const;
    Reply BannerPage(const HttpRequest& request, std::string_view status = {}, std::string_view statusLine = {},
                     std::string_view extraLines = {});
    // A posted form's answer: the banner's own address, which a reload shows without posting.
    Reply SeeBanner(const HttpRequest& request) const;
    // Checks the poster, then posts; the verdict says what the reply must tell them.
    PostOutcome PostChat(SlotRef slot, const HttpRequest& request);
    // The hashes of the keys the request carries.
    std::vector<std::string> KeyHashes(const HttpRequest& request) const;
    bool CarriesKeyOf(const ChatUser& user, const std::vector<std::string>& keyHashes) const;
    // The present person whose key the request carries, from no other site; nullopt for anyone
    // else.
    std::optional<UserIndex> ReaderOf(const HttpRequest& request) const;
    // Whether the person may search once more now; takes it from their share when so, and says
    // otherwise how many seconds until they may.
    [[nodiscard]] std::optional<int> SearchWait(ChatUser& user);
    // The lines the room holds in memory, numbered, oldest first: its history without a store,
    // with the whispers to and from the person whose key hash is `reader`.
    std::vector<NumberedLine> LinesInMemory(const std::string& reader) const;
    // Zero when the user, and the address they post from, may post one more line now: it is
    // taken from both shares then. Otherwise how long until both have one again, and nothing is
    // taken.
    [[nodiscard]] Wait TakePostToken(ChatUser& user, const std::string& address);
    // Zero when the address may enter one more person now: it is counted then. Otherwise how long
    // until it may.
    [[nodiscard]] Wait TakeRegistration(const std::string& address);
    // The refusal of an entry that a wait may mend, or nothing when the address may enter one
    // more person; `returning`: a page coming back with a key, which the registrations do not count.
    [[nodiscard]] std::optional<std::chrono::seconds> EntryRefusal(const std::string& address, bool returning,
                                                                   std::string& why);
    UserTable::Holder JudgeHolder(UserIndex holder, const std::vector<std::string>& keyHashes);
    // Opens the user's stream on `slot`: who is present, then the recent lines and the person's
    // own whispers, and from now on every line.
    void StartStream(SlotRef slot, UserIndex user);
    // The line as every stream shows it, the poster named by their shown name.
    // `forHost`: a whisper as the host's view shows it, who to whom without its text.
    std::string ChatLine(const HttpRequest& request, const ChatUser& poster, bool forHost = false) const;
    // The person a whisper goes to; nullopt, with the reason in `why`, when it can go to no one.
    std::optional<UserIndex> WhisperedTo(const HttpRequest& request, std::string& why) const;
    // A posted line's values as it holds them, decoded and cleaned, before they are escaped.
    struct LineParts {
        std::string action, addressee, text;
    };
    static LineParts PartsOf(const HttpRequest& request);

    // Queues `text` for every open stream of `audience`; the streams write it at the end of this turn.
    void Broadcast(const SharedText& text, Audience audience = {}) { streams_->Publish(text, audience); }
    bool HasStreams(UserIndex user) const { return streams_->CountOf(StreamSet::Owner(user)) > 0; }
    // Tells every stream's page that the list of people changed: an HTML comment that shows
    // nothing without JavaScript.
    void MarkPresence(std::string_view change, const ChatUser& user);
    // Ends every stream of the user.
    void EndStream(UserIndex user);
    // The user's opened streams have gone: they are closed, and the name held for the grace.
    void StreamGone(UserIndex user);
    // The user opened a stream that has gone, longer ago than the name grace.
    bool AwayPastGrace(UserIndex user);
    // Removes every user whose stream has gone for longer than the name grace.
    void RemoveGoneStreams();
    // Lets go of people who never opened a stream in time or whose stream has gone past the grace,
    // and of registration counts that have filled up again.
    void Sweep();
    void StartSweep();
    // Numbers `bytes` as the room's next line, keeps it in the history and, as `record` (its time
    // and bytes filled in here), in the store, and queues it for every stream; the line's number.
    // A whisper goes to `audience` alone, and its history to its two parties' new streams.
    // `hostBytes`: the line as the host's view gets it, when not as the streams do.
    int64_t PostLine(std::string bytes, StoredLine record, const ChatUser* poster = nullptr, Audience audience = {},
                     std::string_view hostBytes = {});
    void Remember(RoomLine line);
    // Takes line `number` back: out of the history and the store, and off every page with a
    // script; whether the room knew it.
    bool DeleteLine(int64_t number);
    // New streams start without the lines so far; the store keeps them.
    void ClearHistory();

    // The store's side of things; each does nothing without a store.
    void StoreKey(ChatUser& user);
    void ForgetKey(const ChatUser& user);
    // Writes what is queued, now; a failure is logged at most once a minute and the room goes on.
    // What a turn queues is committed at the turn's end (Site::StoreCommit), before the turn's
    // replies, and before any stream write, since the streams commit before they write.
    void CommitStore();
    // Keys of connected people are refreshed now and then, so a restart after a kill finds them.
    void RefreshStoredKeys();
    // Removes lines older than keepDays, and the oldest while the store holds more than keepBytes,
    // a small step at a time.
    void PruneStep();
    // The next step after other events have had their turn, unless one is on its way already.
    void PruneSoon();
    // Says once why the search index broke, and rebuilds it a bounded step a turn meanwhile.
    void WatchIndex();
    void RebuildIndexStep();
    // Removes the user; "NAME" followed by `ending` is posted when their entry was announced, or
    // `always`.
    void RemoveUser(UserIndex user, std::string_view ending = " leaves the room", bool always = false);

    Site& site_;
    ChatOptions options_;
    std::deque<RoomLine> history_;
    std::deque<RoomLine> whispers_;  // the private lines among the last `history`, for their parties
    size_t whisperBytes_ = 0;
    int64_t lastLine_ = 0;
    size_t historyBytes_ = 0;
    QTimer sweep_;
    // Registrations each address may still make at once, refilled over a minute; lines each
    // address may still post at once, refilled at the address's rate.
    struct Allowance {
        double left = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<std::string, Allowance> registrations_;
    std::unordered_map<std::string, Allowance> addressPosts_;
    std::unique_ptr<TranscriptStore> store_;
    QTimer pruneTimer_;
    std::chrono::steady_clock::time_point lastStoreFailure_{};
    QTimer sizeCheck_;  // started by a commit: the store's size is looked at a little later
    bool pruneQueued_ = false;
    QTimer indexRebuild_;  // the next step of rebuilding a broken search index
    uint64_t unstoredLines_ = 0;
    bool storeFailing_ = false;
    HostRoom* host_ = nullptr;
    std::unique_ptr<StreamSet> streams_;  // every stream's wire work; the room names its streams by their owners

public:
    UserTable Users;
};
