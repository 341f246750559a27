// Entering the room: registers the person and answers with the frameset page filled in for them,
// and the cookie that holds their key; or with sorry.html, saying why, when their name cannot be
// let in. A person who comes back with the key of a name (a reload, a second window) is let back
// under it at once, in their own slot, and is not announced again. A name whose holder's stream
// has gone for longer than the name grace is free for anyone.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/person_key.h"
#include "chat/time_text.h"
#include "server/request_origin.h"
#include "server/trace.h"
#include "text/fill_template.h"
#include "text/html.h"

namespace {

constexpr std::string_view kTooManyEntries =
    "Too many people have entered from your address in the last minute. Please try again in a minute.";
constexpr std::string_view kNoKey = "The room could not make a key for you. Please try again.";

}  // namespace

UserTable::Holder ChatRoom::JudgeHolder(UserIndex holder, const std::vector<std::string>& keyHashes) {
    ChatUser& user = Users[holder];
    if (CarriesKeyOf(user, keyHashes)) return UserTable::Holder::IsCaller;
    if (!AwayPastGrace(user)) return UserTable::Holder::Keeps;
    RemoveUser(holder);
    return UserTable::Holder::Reclaimed;
}

Reply ChatRoom::FramesRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (FromAnotherSite(request.Headers)) {
        Trace("entering refused: the request came from another site");
        return form_.StatusPage("403 Forbidden", kFromAnotherSitePage);
    }
    // A full room first lets go of those whose streams have gone past the grace, so that people
    // who left cannot keep everyone else out.
    if (Users.Full()) RemoveGoneStreams();
    const std::string cookieName = KeyCookieName(form_.ListeningPort());
    const std::vector<std::string> keys = KeysOfRequest(request.Headers, cookieName);
    const std::vector<std::string> keyHashes = KeyHashes(request);
    const std::string& address = request.RemoteAddress;
    if (host_ && host_->Banned(request, keyHashes)) return SorryPage(HostRoom::kRemoved, "403 Forbidden");
    const Result<UserTable::Registration> registration = Users.RegisterUser(
        request, [&](UserIndex holder) { return JudgeHolder(holder, keyHashes); },
        [&]() -> Result<void> {
            // People present and away within their grace come back under their keys; nobody new.
            if (host_ && host_->Locked()) return Failure{std::string(HostRoom::kClosed)};
            if (TakeRegistration(address)) return {};
            return Failure{kTooManyEntries};
        });
    std::optional<UserIndex> user;
    std::string why;
    if (registration)
        user = registration->user;
    else
        why = registration.Error();
    std::string cookieLine;
    if (user) {
        ChatUser& person = Users[*user];
        person.Address = address;
        if (registration->reentered) {
            person.EntryPending = false;
            for (const std::string& key : keys)
                if (PersonKeyHash(key) == person.KeyHash) cookieLine = KeyCookieLine(cookieName, key, keys);
        } else if (const std::optional<std::string> key = NewPersonKey()) {
            person.KeyHash = PersonKeyHash(*key);
            person.PostTokens = options_.postBurst;
            person.PostTokensAt = person.EnteredAt;
            cookieLine = KeyCookieLine(cookieName, *key, keys);
        } else {
            Users.RemoveUser(*user);
            user.reset();
            why = kNoKey;
        }
    }
    Trace("prelogin was ", user ? std::to_string(*user) : "refused: " + why);
    if (user) {
        StoreKey(Users[*user]);
        CommitStore();
        if (!registration->reentered) MarkPresence("enter", Users[*user]);
        if (host_) host_->Entered(Users[*user]);
        StartSweep();
        return FramesPage(*user, cookieLine);
    }
    return SorryPage(why);
}

Reply ChatRoom::SorryPage(std::string_view why, std::string_view status) {
    const std::string header = status.empty() ? form_.PageHeader() : form_.StatusHeader(status);
    const SharedText file = form_.ReadPage("sorry.html");
    if (!file) return Reply::File(form_.PagePath("sorry.html"), file, header);
    return Reply::Page(header, FillTemplate(*file, {{"%REASON%", HtmlEscape(why)}}));
}

Reply ChatRoom::FramesPage(UserIndex user, const std::string& cookieLine) {
    const ChatUser& person = Users[user];
    const SharedText file = form_.ReadPage("frames.html");  // a missing file reads as empty text
    // What the page's script needs to show times in the reader's zone and to know the reader.
    const std::string offset = TimeTextConvertible() ? std::to_string(UtcOffsetMinutes()) : std::string();
    std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                    {{"%USERNAME%", HtmlEscape(person.UserName)},
                                     {"%SAYS%", HtmlEscape(person.Says)},
                                     {"%SHOWNNAME%", HtmlEscape(person.DisplayName)},
                                     {"%ZONEOFFSET%", offset}});
    return Reply::Page(form_.PageHeaderWith(cookieLine), std::move(page));
}
