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
// second (bursts of postBurst), and one address enters at most registrationsPerMinute people a
// minute; what is refused is answered at once and delays no one.
#pragma once

#include "chat/transcript_store.h"
#include "chat/keep_alive.h"
#include "chat/open_streams.h"
#include "chat/user_table.h"
#include "server/form1.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <memory>
#include <deque>
#include <unordered_map>
#include <vector>
#include <string>

// The page that answers a request from another site's page: nothing was done.
inline constexpr std::string_view kFromAnotherSitePage =
    "<html><h1>Refused</h1><p>This request came from a page of another site, so the room did not act on it.";

struct ChatOptions {
    static constexpr int kMaxHistory = 1000;
    // The replayed lines together stay under this, so a replay fits a stream's output limit.
    static constexpr size_t kMaxHistoryBytes = 512 * 1024;
    int history = 0;  // chat lines replayed to a newly opened stream
    std::chrono::milliseconds enterDeadline{60000};  // to open a stream after entering
    int16_t maxUsers = UserTable::kMaxUsers;           // fewer only for tests
    std::chrono::milliseconds nameGrace{120000};     // a gone stream's name is held this long
    double postRate = 5;                             // lines a second per person; 0: no limit
    int postBurst = 10;                              // lines at once
    int registrationsPerMinute = 64;                 // per address; 0: no limit
    int keepDays = 30;                               // stored lines older than this are pruned
    std::chrono::milliseconds keepAlive = KeepAlive::kInterval;  // a quiet stream's longest silence
};

class ChatRoom {
public:
    explicit ChatRoom(Form1& form, ChatOptions options = {});

    // The room's routes (route_table.h), one file each: entering_room.cpp, banner_page.cpp and
    // message_stream.cpp.
    Reply FramesRoute(SlotRef slot, const HttpRequest& request);
    Reply BannerRoute(SlotRef slot, const HttpRequest& request);
    Reply BodyRoute(SlotRef slot, const HttpRequest& request);

    // Ends every open stream as a complete chunked response and closes it; how many there were.
    // With a store, everyone present is recorded as seen now, so they come back after a restart.
    int EndAllStreams();

    // Keeps the room's lines and keys in `store` from now on: the recent lines come back as the
    // history, and the people whose keys were seen within the name grace come back as people
    // away, whose browsers take their names back under their keys.
    void AttachStore(std::unique_ptr<TranscriptStore> store);

private:
    // What becomes of a banner request that carries a line.
    enum class PostVerdict { Posted, NotInRoom, NameHeld, FromAnotherSite, SlowDown, AlreadyEntered };

    Reply FramesPage(UserIndex user, const std::string& cookieLine);
    Reply BannerPage(const HttpRequest& request, std::string_view status = {}, std::string_view statusLine = {});
    // Checks the poster, then posts; the verdict says what the reply must tell them.
    PostVerdict PostChat(SlotRef slot, const HttpRequest& request);
    // The hashes of the keys the request carries.
    std::vector<std::string> KeyHashes(const HttpRequest& request) const;
    bool CarriesKeyOf(const ChatUser& user, const std::vector<std::string>& keyHashes) const;
    // Whether the user may post one more line now; takes it from their share when so.
    bool TakePostToken(ChatUser& user);
    // Whether the address may enter one more person now; counts it when so.
    bool TakeRegistration(const std::string& address);
    UserTable::Holder JudgeHolder(UserIndex holder, const std::vector<std::string>& keyHashes);
    // The user's stream, its opening queued on `connection`, takes the chat lines from now on.
    void StartStream(SocketControl& connection, UserIndex user);
    // The line as every stream shows it, the poster named by their shown name.
    std::string ChatLine(const HttpRequest& request, const ChatUser& poster) const;

    void WriteToStream(OpenStream& stream, const SharedText& line);
    // Keeps the user's stream in streams_, framed from `written` bytes on.
    void AddStream(UserIndex user, SocketControl& sock, size_t written);
    // Writes `text` into every open stream; a user whose stream has gone is marked so.
    void Broadcast(const SharedText& text);
    // Tells every stream's page that the list of people changed: an HTML comment that shows
    // nothing without JavaScript.
    void MarkPresence(std::string_view change, const ChatUser& user);
    void EndStream(ChatUser& user);
    // The user's opened stream has gone: it is closed, and the name held for the grace.
    void StreamGone(ChatUser& user);
    // The user opened a stream that has gone, longer ago than the name grace.
    bool AwayPastGrace(ChatUser& user);
    // Removes every user whose stream has gone for longer than the name grace.
    void RemoveGoneStreams();
    // Lets go of people who never opened a stream in time or whose stream has gone past the grace,
    // and of registration counts that have filled up again.
    void Sweep();
    void StartSweep();
    void Remember(const SharedText& line);
    // Writes the keep-alive into every open stream that has been quiet for the interval.
    void KeepQuietStreamsAlive();

    // The store's side of things; each does nothing without a store.
    void StoreLine(SlotRef slot, const HttpRequest& request, const ChatUser& poster, const SharedText& line);
    void StoreKey(ChatUser& user);
    void ForgetKey(const ChatUser& user);
    // Writes what is queued; a failure is logged at most once a minute and the room goes on.
    void CommitStore();
    // Keys of connected people are refreshed now and then, so a restart after a kill finds them.
    void RefreshStoredKeys();
    // Removes lines older than keepDays, a small step at a time.
    void PruneStep();
    // Removes the user; "NAME leaves the room" is posted when their entry was announced.
    void RemoveUser(UserIndex user);

    Form1& form_;
    ChatOptions options_;
    std::deque<SharedText> history_;
    size_t historyBytes_ = 0;
    OpenStreams streams_;
    QTimer sweep_;
    // Registrations each address may still make at once, refilled over a minute.
    struct Allowance {
        double left = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<std::string, Allowance> registrations_;
    std::unique_ptr<TranscriptStore> store_;
    QTimer pruneTimer_;
    std::chrono::steady_clock::time_point lastStoreFailure_{};
    KeepAlive keepAlive_;

public:
    UserTable Users;
};
