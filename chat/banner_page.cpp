// The banner page: the requesting person's name and the list of people present, as option lines
// of a selection list. A banner request with a query then posts a chat line.
#include "chat/chat_room.h"

#include "server/files.h"
#include "server/replace_all.h"
#include "server/trace.h"
#include "text/html.h"
#include "text/query.h"

QCoro::Task<> ChatRoom::BannerRoute(int16_t Index, SocketControl& sock, HttpRequest request) {
    Trace("Serving up banner!");
    SendBanner(sock, request);
    co_await form_.WaitForSentAndClosed(Index);
    if (!request.Query.empty()) PostChat(request);
}

void ChatRoom::SendBanner(SocketControl& connection, const HttpRequest& request) {
    const std::string shownName = HtmlEscape(UrlDecode(GetParam(request.Params, "USER").value_or("")));
    std::string page = ReadWholeFile(form_.PagePath("banner.html"));
    page = ReplaceAll(page, "%USERNAME%", shownName);

    std::string chatters;
    for (int i = 1; i <= Users.TopIndex(); ++i) {
        const ChatUser& user = Users[i];
        if (user.Address.empty()) continue;
        const std::string name = HtmlEscape(user.DisplayName);
        chatters += "\t<option value=\"" + name + "\">" + name + "\r\n";
    }
    page = ReplaceAll(page, "%CHATTERS%", chatters);
    connection.SendData(form_.StdHeader() + page);
    Trace("Banner Serve complete");
}
