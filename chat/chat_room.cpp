#include "chat/chat_room.h"

ChatRoom::ChatRoom(Form1& form) : form_(form) {
    form_.AddRoute("frames.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return FramesRoute(Index, sock, std::move(request));
    });
    form_.AddRoute("banner.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return BannerRoute(Index, sock, std::move(request));
    });
    form_.AddRoute("body.html", [this](int16_t Index, SocketControl& sock, HttpRequest request) {
        return BodyRoute(Index, sock, std::move(request));
    });
}
