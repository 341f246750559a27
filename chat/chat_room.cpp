#include "chat/chat_room.h"

#include "server/trace.h"

#include <algorithm>

ChatRoom::ChatRoom(Form1& form, ChatOptions options)
    : form_(form), options_(options), keepAlive_(options.keepAlive, [this] { KeepQuietStreamsAlive(); }),
      Users(options.maxUsers) {
    options_.history = std::clamp(options_.history, 0, ChatOptions::kMaxHistory);
    form_.AddRoute("frames.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return FramesRoute(Index, sock, std::move(request));
    });
    form_.AddRoute("banner.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return BannerRoute(Index, sock, std::move(request));
    });
    form_.AddRoute("body.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return BodyRoute(Index, sock, std::move(request));
    });
    // A few sweeps per deadline, at most one a second: cheap, and a late user goes soon after.
    const auto interval = std::clamp(options_.enterDeadline / 4, std::chrono::milliseconds(10),
                                     std::chrono::milliseconds(1000));
    enterSweep_.setInterval(interval);
    enterSweep_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&enterSweep_, &QTimer::timeout, &enterSweep_, [this] { RemoveUnstreamedUsers(); });
}

SocketControl* ChatRoom::OwnStream(const ChatUser& user) {
    if (user.StreamIndex <= 0) return nullptr;
    SocketControl& stream = form_.wServer(user.StreamIndex);
    return stream.Serial() == user.StreamSerial ? &stream : nullptr;
}

void ChatRoom::WriteToStream(ChatUser& user, SocketControl& stream, const SharedText& line) {
    keepAlive_.Wrote(stream.Index());
    user.Framing.Frame(line, [&stream](Piece piece) { stream.SendPiece(std::move(piece)); });
}

void ChatRoom::EndStream(ChatUser& user) {
    if (SocketControl* stream = OwnStream(user)) {
        if (stream->State() == SocketState::Connected)
            user.Framing.Ending([stream](Piece piece) { stream->SendPiece(std::move(piece)); });
        stream->Close();
    }
    user.StreamIndex = 0;
    user.StreamSerial = 0;
}

int ChatRoom::EndAllStreams() {
    int ended = 0;
    for (int i = 1; i <= Users.TopIndex(); ++i) {
        ChatUser& user = Users[i];
        const SocketControl* stream = OwnStream(user);
        if (stream && stream->State() == SocketState::Connected) ++ended;
        EndStream(user);
    }
    return ended;
}

bool ChatRoom::RemoveIfStreamGone(int index) {
    ChatUser& user = Users[index];
    if (user.Address.empty() || user.StreamSerial == 0) return false;  // never streamed: keeps it
    const SocketControl* stream = OwnStream(user);
    if (stream && stream->State() == SocketState::Connected) return false;
    EndStream(user);
    Users.RemoveUser(index);
    return true;
}

void ChatRoom::RemoveGoneStreams() {
    for (int i = 1; i <= Users.TopIndex(); ++i) RemoveIfStreamGone(i);
}

void ChatRoom::RemoveUnstreamedUsers() {
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (int i = 1; i <= Users.TopIndex(); ++i) {
        const ChatUser& user = Users[i];
        if (user.Address.empty() || user.StreamSerial != 0) continue;
        if (now - user.EnteredAt < options_.enterDeadline) {
            waiting = true;
            continue;
        }
        Trace("user ", i, " opened no stream in time; removed");
        Users.RemoveUser(i);
    }
    if (!waiting) enterSweep_.stop();
}

void ChatRoom::Remember(const SharedText& line) {
    if (options_.history == 0) return;
    history_.push_back(line);
    historyBytes_ += line->size();
    while (history_.size() > size_t(options_.history) || historyBytes_ > ChatOptions::kMaxHistoryBytes) {
        historyBytes_ -= history_.front()->size();
        history_.pop_front();
    }
}
