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
#pragma once

#include "chat/keep_alive.h"
#include "chat/user_table.h"
#include "server/form1.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <deque>
#include <string>

struct ChatOptions {
    static constexpr int kMaxHistory = 1000;
    // The replayed lines together stay under this, so a replay fits a stream's output limit.
    static constexpr size_t kMaxHistoryBytes = 512 * 1024;
    int history = 0;  // chat lines replayed to a newly opened stream
    std::chrono::milliseconds enterDeadline{60000};  // to open a stream after entering
    int16_t maxUsers = UserTable::kMaxUsers;           // fewer only for tests
    std::chrono::milliseconds keepAlive = KeepAlive::kInterval;  // a quiet stream's longest silence
};

class ChatRoom {
public:
    explicit ChatRoom(Form1& form, ChatOptions options = {});

    QCoro::Task<> FramesRoute(int16_t Index, SocketControl& sock, HttpRequest request);
    QCoro::Task<> BannerRoute(int16_t Index, SocketControl& sock, HttpRequest request);
    QCoro::Task<> BodyRoute(int16_t Index, SocketControl& sock, HttpRequest request);

    // Ends every open stream as a complete chunked response and closes it; how many there were.
    int EndAllStreams();

private:
    void SendFrames(SocketControl& connection, int16_t index);
    void SendBanner(SocketControl& connection, const HttpRequest& request);
    void PostChat(const HttpRequest& request);
    void StartStream(SocketControl& connection, ChatUser& user);
    // The line as every stream shows it, the poster named by their shown name.
    std::string ChatLine(const HttpRequest& request, const ChatUser& poster) const;

    // The connection of the user's stream while the slot still carries it, else nullptr.
    SocketControl* OwnStream(const ChatUser& user);
    void WriteToStream(ChatUser& user, SocketControl& stream, const SharedText& line);
    void EndStream(ChatUser& user);
    // Removes the user at `index` when their stream was opened and has gone, as a post would.
    bool RemoveIfStreamGone(int index);
    // Removes every user whose stream has gone, as the next post would.
    void RemoveGoneStreams();
    void RemoveUnstreamedUsers();
    void Remember(const SharedText& line);
    // Writes the keep-alive into every open stream that has been quiet for the interval.
    void KeepQuietStreamsAlive();

    Form1& form_;
    ChatOptions options_;
    std::deque<SharedText> history_;
    size_t historyBytes_ = 0;
    QTimer enterSweep_;
    KeepAlive keepAlive_;

public:
    UserTable Users;
};
