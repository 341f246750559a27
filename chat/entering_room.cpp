// Entering the room: registers the person and answers with the frameset page filled in for them,
// and the cookie that holds their key; or with sorry.html, saying why, when their name cannot be
// let in. A person who comes back with the key of a name (a reload, a second window) is let back
// under it at once, in their own slot, and is not announced again. A name whose holder's stream
// has gone for longer than the name grace is free for anyone.
#include "chat/chat_room.h"

#include "chat/person_key.h"
#include "chat/time_text.h"
#include "server/request_origin.h"
#include "server/response_delivery.h"
#include "server/trace.h"
#include "text/fill_template.h"
#include "text/html.h"

namespace {

constexpr std::string_view kTooManyEntries =
    "Too many people have entered from your address in the last minute. Please try again in a minute.";
constexpr std::string_view kNoKey = "The room could not make a key for you. Please try again.";

}  // namespace

UserTable::Holder ChatRoom::JudgeHolder(int holder, const std::vector<std::string>& keyHashes) {
    ChatUser& user = Users[holder];
    if (CarriesKeyOf(user, keyHashes)) return UserTable::Holder::IsCaller;
    if (!AwayPastGrace(user)) return UserTable::Holder::Keeps;
    RemoveUser(holder);
    return UserTable::Holder::Reclaimed;
}

QCoro::Task<> ChatRoom::FramesRoute(int16_t Index, SocketControl& sock, HttpRequest request) {
    if (FromAnotherSite(request.Headers)) {
        Trace("entering refused: the request came from another site");
        form_.SendStatusPage(sock, "403 Forbidden", kFromAnotherSitePage);
        co_await form_.WaitForSentAndClosed(Index);
        co_return;
    }
    // A full room first lets go of those whose streams have gone past the grace, so that people
    // who left cannot keep everyone else out.
    if (Users.Full()) RemoveGoneStreams();
    const std::string cookieName = KeyCookieName(form_.ListeningPort());
    const std::vector<std::string> keys = KeysOfRequest(request.Headers, cookieName);
    const std::vector<std::string> keyHashes = KeyHashes(request);
    const std::string& address = request.RemoteAddress;
    const Result<UserTable::Registration> registration = Users.RegisterUser(
        request, [&](int holder) { return JudgeHolder(holder, keyHashes); },
        [&]() -> Result<void> {
            if (TakeRegistration(address)) return {};
            return Failure{kTooManyEntries};
        });
    std::optional<int16_t> index;
    std::string why;
    if (registration)
        index = registration->index;
    else
        why = registration.Error();
    std::string cookieLine;
    if (index) {
        ChatUser& user = Users[*index];
        user.Address = address;
        if (registration->reentered) {
            user.EntryPending = false;
            for (const std::string& key : keys)
                if (PersonKeyHash(key) == user.KeyHash) cookieLine = KeyCookieLine(cookieName, key, keys);
        } else if (const std::optional<std::string> key = NewPersonKey()) {
            user.KeyHash = PersonKeyHash(*key);
            user.PostTokens = options_.postBurst;
            user.PostTokensAt = user.EnteredAt;
            cookieLine = KeyCookieLine(cookieName, *key, keys);
        } else {
            Users.RemoveUser(*index);
            index.reset();
            why = kNoKey;
        }
    }
    Trace("prelogin was ", index ? std::to_string(*index) : "refused: " + why);
    if (index) {
        StoreKey(Users[*index]);
        CommitStore();
        if (!registration->reentered) MarkPresence("enter", Users[*index]);
        SendFrames(sock, *index, cookieLine);
        StartSweep();
    } else {
        const SharedText file = form_.ReadPage("sorry.html");
        if (file) {
            sock.SendData(form_.PageHeader(), FillTemplate(*file, {{"%REASON%", HtmlEscape(why)}}));
        } else {
            ServeFile(sock, form_.PagePath("sorry.html"), file, form_.PageHeader());
        }
    }
    co_await form_.WaitForSentAndClosed(Index);
}

void ChatRoom::SendFrames(SocketControl& connection, int16_t index, const std::string& cookieLine) {
    const ChatUser& user = Users[index];
    const SharedText file = form_.ReadPage("frames.html");  // a missing file reads as empty text
    // What the page's script needs to show times in the reader's zone and to know the reader.
    const std::string offset = TimeTextConvertible() ? std::to_string(UtcOffsetMinutes()) : std::string();
    const std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                          {{"%USERNAME%", HtmlEscape(user.UserName)},
                                           {"%SAYS%", HtmlEscape(user.Says)},
                                           {"%SHOWNNAME%", HtmlEscape(user.DisplayName)},
                                           {"%ZONEOFFSET%", offset}});
    connection.SendData(form_.PageHeaderWith(cookieLine), page);
}
