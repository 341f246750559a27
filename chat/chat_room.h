// ChatRoom: the chat pages of the server. Entering the room (frames.html) registers a person and
// answers with the frameset; the banner (banner.html) shows their name and the people present and,
// when it carries a query, posts a chat line into every open stream; the body (body.html) is the
// never-ending message stream. The room owns the user table.
//
// Every value from a request is HTML-escaped where it enters a page, after any decoding, so no
// participant can put markup or script into anyone's page. Names are still stored and compared
// exactly as received.
#pragma once

#include "chat/user_table.h"
#include "server/form1.h"

#include <QCoro/QCoroTask>

#include <string>

class ChatRoom {
public:
    explicit ChatRoom(Form1& form);

    QCoro::Task<> FramesRoute(int16_t Index, SocketControl& sock, HttpRequest request);
    QCoro::Task<> BannerRoute(int16_t Index, SocketControl& sock, HttpRequest request);
    QCoro::Task<> BodyRoute(int16_t Index, SocketControl& sock, HttpRequest request);

private:
    void SendFrames(SocketControl& connection, int16_t index);
    void SendBanner(SocketControl& connection, const HttpRequest& request);
    void PostChat(const HttpRequest& request);
    void StartStream(SocketControl& connection);
    std::string ChatLine(const HttpRequest& request) const;

    Form1& form_;

public:
    UserTable Users;
};
