// The banner page: the requesting person's name and the list of people present, as option lines
// of a selection list, each showing the shown name as its text and its value. A banner request
// with a query then posts a chat line. Beside the shown name ("%USERNAME%"), the page gets the
// name as its form must send it back ("%USERVALUE%": the USER value decoded, but neither stripped
// nor trimmed), since posting finds the poster by the name exactly as it was entered.
#include "chat/chat_room.h"

#include "chat/people_list.h"
#include "chat/shown_name.h"
#include "server/trace.h"
#include "text/fill_template.h"
#include "text/html.h"
#include "text/query.h"

QCoro::Task<> ChatRoom::BannerRoute(int16_t Index, SocketControl& sock, HttpRequest request) {
    Trace("Serving up banner!");
    SendBanner(sock, request);
    co_await form_.WaitForSentAndClosed(Index);
    if (!request.Query.empty()) PostChat(request);
}

void ChatRoom::SendBanner(SocketControl& connection, const HttpRequest& request) {
    const std::string received = GetParam(request.Params, "USER").value_or("");
    const std::string shownName = HtmlEscape(ShownName(received));
    const std::string formName = HtmlEscape(UrlDecode(received));
    const std::string chatters = PeopleList(Users);
    const SharedText file = form_.ReadPage("banner.html");  // a missing file reads as empty text
    const std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                          {{"%USERNAME%", shownName}, {"%USERVALUE%", formName}, {"%CHATTERS%", chatters}});
    connection.SendData(form_.StdHeader(), page);
    Trace("Banner Serve complete");
}
