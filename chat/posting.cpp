// Posting: a banner request with a query puts one chat line into every open message stream. The
// line is built once and the same bytes go to every stream; only the chunk framing around them is
// the stream's own. A stream is written only while it is still the connection its user opened; a
// user whose stream has gone is removed and the stream closed. A stream that cannot take the line
// at once keeps it queued, so no reader can hold up a post.
#include "chat/chat_room.h"

#include "chat/time_text.h"
#include "server/trace.h"
#include "text/html.h"
#include "text/query.h"

namespace {

// A value as it may enter a page: decoded, then escaped.
std::string Shown(const HttpRequest& request, const char* name) {
    return HtmlEscape(UrlDecode(GetParam(request.Params, name).value_or("")));
}

}  // namespace

std::string ChatRoom::ChatLine(const HttpRequest& request, const ChatUser& poster) const {
    const std::string whoTo = Shown(request, "WHOTO");
    const std::string action = Shown(request, "ACTION");
    const std::string says = Shown(request, "SAYS") + "<br>";
    // As the list of people shows them: "Bob " and "<b>Bob</b>" post as "Bob".
    const std::string user = HtmlEscape(poster.DisplayName);
    return "<br></a>(" + TimeText() + ") " + user + " " + action + " " + whoTo + " : " + says + "\r\n";
}

void ChatRoom::PostChat(const HttpRequest& request) {
    const int poster = Users.FindUser(request);
    if (poster == -1 || Users[poster].Address != request.RemoteAddress) return;

    const std::string line = ChatLine(request, Users[poster]);
    Trace("Chat to post: ", line);
    const SharedText chunk = std::make_shared<const std::string>(line + "\r\n");
    Remember(chunk);

    const int top = Users.TopIndex();
    for (int i = 1; i <= top; ++i) {
        ChatUser& user = Users[i];
        const int16_t streamIndex = user.StreamIndex;
        Trace("testing user ", i, " for valid chat frame with value'", streamIndex, "'");
        if (streamIndex <= 0) continue;
        SocketControl* stream = OwnStream(user);
        if (stream && stream->State() == SocketState::Connected) {
            WriteToStream(user, *stream, chunk);
            form_.WaitForSendComplete(streamIndex);
            Trace("user ", i, " is valid with index ", streamIndex);
        } else {
            // A later connection on the same slot is someone else's: leave it alone.
            if (stream) stream->Close();
            Users.RemoveUser(i);
        }
    }
}
