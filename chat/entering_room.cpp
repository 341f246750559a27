// Entering the room: registers the person and answers with the frameset page filled in for them,
// or with sorry.html when their display name is taken.
#include "chat/chat_room.h"

#include "server/files.h"
#include "server/replace_all.h"
#include "server/response_delivery.h"
#include "server/trace.h"
#include "text/html.h"

QCoro::Task<> ChatRoom::FramesRoute(int16_t Index, SocketControl& sock, HttpRequest request) {
    const int16_t index = Users.RegisterUser(request);
    Trace("prelogin was ", index, " (-1 means failure)");
    if (index != -1) {
        SendFrames(sock, index);
    } else {
        ServeFile(sock, form_.PagePath("sorry.html"), form_.StdHeader());
    }
    co_await form_.WaitForSentAndClosed(Index);
}

void ChatRoom::SendFrames(SocketControl& connection, int16_t index) {
    const ChatUser& user = Users[index];
    std::string page = ReadWholeFile(form_.PagePath("frames.html"));
    page = ReplaceAll(page, "%USERNAME%", HtmlEscape(user.UserName));
    page = ReplaceAll(page, "%SAYS%", HtmlEscape(user.Says));
    connection.SendData(form_.StdHeader() + page);
}
