// Entering the room: registers the person and answers with the frameset page filled in for them,
// or with sorry.html when their shown name is taken or too long. A name whose holder's stream has
// gone (a reload, a closed tab) is taken back for the newcomer.
#include "chat/chat_room.h"

#include "server/response_delivery.h"
#include "server/trace.h"
#include "text/fill_template.h"
#include "text/html.h"

QCoro::Task<> ChatRoom::FramesRoute(int16_t Index, SocketControl& sock, HttpRequest request) {
    // A full room first lets go of those whose streams have gone, so that people who left
    // without anyone posting after them cannot keep everyone else out.
    if (Users.Full()) RemoveGoneStreams();
    const int16_t index = Users.RegisterUser(request, [this](int holder) { return RemoveIfStreamGone(holder); });
    Trace("prelogin was ", index, " (-1 means failure)");
    if (index != -1) {
        SendFrames(sock, index);
        if (!enterSweep_.isActive()) enterSweep_.start();
    } else {
        ServeFile(sock, form_.PagePath("sorry.html"), form_.ReadPage("sorry.html"), form_.StdHeader());
    }
    co_await form_.WaitForSentAndClosed(Index);
}

void ChatRoom::SendFrames(SocketControl& connection, int16_t index) {
    const ChatUser& user = Users[index];
    const SharedText file = form_.ReadPage("frames.html");  // a missing file reads as empty text
    const std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                          {{"%USERNAME%", HtmlEscape(user.UserName)},
                                           {"%SAYS%", HtmlEscape(user.Says)}});
    connection.SendData(form_.StdHeader(), page);
}
