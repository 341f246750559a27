// HostRoom: the controls of whoever runs the room. Being the host is separate from being in the
// room: the host view (host.html) works without entering, and a host who enters chats under a name
// like anyone else. The host is whoever holds the host key (host_key.h), or a host session that
// the host link gave their browser; every host route refuses any other browser, and any request
// from another site, and one address may offer at most kWrongKeysPerMinute wrong keys a minute.
//
// What the host can do, each a plain form answered with a 303 back to the view, and a line
// "host: ACTION TARGET - ADDRESS" in the request log:
//   - mute a person (their posts are refused, nothing is posted about it) and unmute them;
//   - remove a person: their streams end, the room hears "NAME was removed by the host", and their
//     key (optionally their address too) may not enter, post or open a stream for the ban's time;
//     lift such a ban;
//   - delete a line: it leaves the transcript and the history, and pages with a script drop it;
//   - lock the room to newcomers (people present, or away within their grace, may still enter);
//   - slow the room down to one line per person every N seconds, on top of the post rate;
//   - announce a line marked as the host's; clear the history new streams get.
// The view also shows the join screen: the room's addresses with their QR codes.
//
// Limits: at most kMaxSessions host sessions (the oldest goes first), the latest kRecentLines lines
// in the view, at most kMaxBans bans at once (the one nearest its end goes first); the host's own
// state is in memory only and starts afresh with the program.
#pragma once

#include "chat/transcript_store.h"
#include "chat/user_table.h"
#include "http/reply.h"
#include "base/result.h"
#include "http/site.h"
#include "http/stream_set.h"

#include <QTimer>

#include <chrono>
#include <memory>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ChatRoom;
struct HttpRequest;

struct HostOptions {
    std::string keyHash;  // SHA-256 of the host key, as 64 hex digits
    std::chrono::milliseconds ban{std::chrono::minutes(60)};  // how long a removal keeps someone out
    std::string publicUrl;  // the address people use behind a proxy; empty: the machine's own
    std::string roomName;   // shown on the join screen
    std::string stateDir;   // where the transcript is kept, for its export; empty: none
};

class HostRoom {
public:
    static constexpr size_t kMaxSessions = 16;
    static constexpr size_t kRecentLines = 50;
    static constexpr size_t kMaxBans = 1024;
    static constexpr int kWrongKeysPerMinute = 10;
    static constexpr int kMostSlowSeconds = 3600;
    // A quiet host stream gets a comment this often, as the room's streams do.
    static constexpr std::chrono::seconds kKeepAlive{25};
    // The view's download of the transcript holds it in memory while it goes out; a larger one
    // is for the command line's export, which streams.
    static constexpr size_t kMaxExportBytes = size_t(32) << 20;

    static constexpr std::string_view kMuted = "The host has muted you.";
    static constexpr std::string_view kRemoved = "The host has removed you from the room for a while.";
    static constexpr std::string_view kClosed = "The room is closed to newcomers.";

    HostRoom(Site& site, ChatRoom& room, HostOptions options);
    ~HostRoom();
    HostRoom(const HostRoom&) = delete;
    HostRoom& operator=(const HostRoom&) = delete;

    // The checks the room makes. Whether the request's keys or its address are banned now.
    bool Banned(const HttpRequest& request, const std::vector<std::string>& keyHashes);
    bool Locked() const { return locked_; }
    // Why `poster` may not post this line now; empty when they may. `entering`: their entry line,
    // which slow mode lets through.
    enum class PostBar { None, Muted, Removed, Slow };
    PostBar MayPost(const ChatUser& poster, const HttpRequest& request, bool entering);
    std::string SlowText() const;
    // How long `poster` must wait under slow mode before their next line.
    std::chrono::steady_clock::duration SlowWait(const ChatUser& poster) const;

    // What the room tells the host view.
    void Entered(const ChatUser& user);
    void Left(const ChatUser& user);
    void LinePosted(int64_t number, const StoredLine& record, std::string_view bytes, const ChatUser* poster);
    // Something the view shows changed: its pages with a script fetch it again.
    void Changed();
    // Ends the view's streams as complete responses, as the room's are at shutdown.
    int EndAllStreams();
    // A key that opens the host view once within kOneTimeKeyLife, for the browser the program
    // starts itself: a program's arguments can be read by others on the machine, so that browser
    // never gets the host key. Empty when the system gives no random bytes.
    std::string OneTimeKey();
    static constexpr std::chrono::minutes kOneTimeKeyLife{2};

private:
    struct Person {
        int64_t enteredUtcMs = 0;
        int lines = 0;
        std::optional<std::chrono::steady_clock::time_point> lastPost;
    };
    struct Ban {
        int id = 0;
        bool address = false;   // the address, not the key
        std::string value;      // the key's hash, or the address
        std::string name;       // who was removed, as shown
        std::string from;       // their address
        std::chrono::steady_clock::time_point until;
        int64_t untilUtcMs = 0;
    };
    struct Line {
        int64_t number = 0;
        std::string poster;
        std::string address;
        std::string html;  // the line as the room shows it, its markup the room's own
    };
    struct Allowance {
        double left = 0;
        std::chrono::steady_clock::time_point at;
    };

    Reply ViewRoute(SlotRef slot, const HttpRequest& request);
    Reply ActionRoute(SlotRef slot, const HttpRequest& request);
    Reply EventsRoute(SlotRef slot, const HttpRequest& request);
    Reply JoinRoute(SlotRef slot, const HttpRequest& request);
    Reply ExportRoute(SlotRef slot, const HttpRequest& request);
    // The host link: a right key gets a session cookie and a redirect to the view without the key.
    Reply TakeKey(const HttpRequest& request, std::string_view key);
    // Whether the request carries a live host session; an unknown token counts as a wrong key.
    bool IsHost(const HttpRequest& request);
    // The reply to a request that is not the host's.
    Reply NotHost(const HttpRequest& request);
    // Counts one wrong key from the address; false once it has offered too many this minute.
    bool TakeWrongKey(const std::string& address);
    bool TooManyWrongKeys(const std::string& address);

    // The actions; each says what it did for the log, or why it did nothing.
    Result<std::string> Act(const HttpRequest& request);
    Result<UserIndex> Target(const HttpRequest& request) const;
    void Remove(UserIndex user, bool address);
    void Announce(const HttpRequest& request, std::string_view text);
    bool DeleteLine(int64_t number);
    void DropExpiredBans();

    std::string ViewPage();
    std::string JoinPage(size_t at);
    std::string PeopleSection();
    std::string BansSection();
    std::string LinesSection();
    std::string JoinSection();
    std::string RoomSection();
    std::string TranscriptSection();
    std::vector<std::string> JoinAddresses() const;
    int PeopleIn() const;

    Site& site_;
    ChatRoom& room_;
    HostOptions options_;
    std::deque<std::string> sessions_;  // hashes of the host sessions' tokens, oldest first
    // Hashes of the one-time keys not used yet, with when each stops working.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> oneTimeKeys_;
    std::unordered_map<std::string, Allowance> wrongKeys_;  // by address
    std::unordered_map<std::string, Person> people_;        // by key hash
    std::set<std::string> muted_;                           // key hashes
    std::vector<Ban> bans_;
    int nextBan_ = 1;
    std::deque<Line> lines_;
    bool locked_ = false;
    int slowSeconds_ = 0;
    std::string hostName_ = "host";
    bool changePending_ = false;
    std::unique_ptr<StreamSet> streams_;  // the views' event streams
};
