// Entering the room: registers the person and answers with the frameset page filled in for them,
// and the cookie that holds their key; or with sorry.html, saying why, when their name cannot be
// let in. A person who comes back with the key of a name (a reload, a second window) is let back
// under it at once, in their own slot, and is not announced again. A name whose holder's stream
// has gone for longer than the name grace is free for anyone.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/person_key.h"
#include "chat/time_text.h"
#include "http/request_origin.h"
#include "base/trace.h"
#include "text/fill_template.h"
#include "text/html.h"

namespace {

constexpr std::string_view kTooManyEntries =
    "Too many people have entered from your address in the last minute. Please try again in a minute.";
constexpr std::string_view kTooManyNames =
    "Too many people are in the room from your address already. Please try again when one of them has left.";
constexpr std::string_view kNoKey = "The room could not make a key for you. Please try again.";

}  // namespace

UserTable::Holder ChatRoom::JudgeHolder(UserIndex holder, const std::vector<std::string>& keyHashes) {
    ChatUser& user = Users[holder];
    if (CarriesKeyOf(user, keyHashes)) return UserTable::Holder::IsCaller;
    if (!AwayPastGrace(holder)) return UserTable::Holder::Keeps;
    RemoveUser(holder);
    return UserTable::Holder::Reclaimed;
}

std::optional<std::chrono::seconds> ChatRoom::EntryRefusal(const std::string& address, bool returning,
                                                           std::string& why) {
    if (options_.namesPerAddress > 0 && Users.NamesAt(address) >= options_.namesPerAddress) {
        why = kTooManyNames;
        // A name of the address that has gone is let go within the grace.
        return RetrySeconds(options_.nameGrace / 4);
    }
    if (returning) return std::nullopt;
    if (const Wait wait = TakeRegistration(address); wait > Wait::zero()) {
        why = kTooManyEntries;
        return RetrySeconds(wait);
    }
    return std::nullopt;
}

Reply ChatRoom::FramesRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (FromAnotherSite(request.Headers)) {
        Trace("entering refused: the request came from another site");
        return site_.StatusPage("403 Forbidden", kFromAnotherSitePage);
    }
    // A full room first lets go of those whose streams have gone past the grace, so that people
    // who left cannot keep everyone else out.
    if (Users.Full()) RemoveGoneStreams();
    const std::string cookieName = KeyCookieName(site_.ListeningPort(), request.Secure);
    const std::vector<std::string> keys = KeysOfRequest(request.Headers, cookieName);
    const std::vector<std::string> keyHashes = KeyHashes(request);
    const std::string& address = request.RemoteAddress;
    if (host_ && host_->Banned(request, keyHashes)) return SorryPage(HostRoom::kRemoved, std::nullopt);
    std::optional<std::chrono::seconds> retryAfter;
    const Result<UserTable::Registration> registration = Users.RegisterUser(
        request, [&](UserIndex holder) { return JudgeHolder(holder, keyHashes); },
        [&]() -> Result<void> {
            // People present and away within their grace come back under their keys; nobody new.
            if (host_ && host_->Locked()) return Failure{std::string(HostRoom::kClosed)};
            // A browser with a key of this room under a name nobody holds is a page coming back
            // (after a restart without a store, or past the grace), not one more person.
            std::string why;
            retryAfter = EntryRefusal(address, !keys.empty(), why);
            if (retryAfter) return Failure{why};
            return {};
        });
    if (!registration) {
        Trace("prelogin was refused: ", registration.Error());
        return SorryPage(registration.Error(), retryAfter);
    }
    const UserIndex user = registration->user;
    ChatUser& person = Users[user];
    Users.SetAddress(user, address);
    const std::vector<std::string> kept = KeysToKeep(keys);
    std::string cookieLine;
    if (registration->reentered) {
        person.EntryPending = false;
        for (const std::string& key : keys)
            if (PersonKeyHash(key) == person.KeyHash) cookieLine = KeyCookieLine(cookieName, key, kept);
    } else if (const std::optional<std::string> key = NewPersonKey()) {
        Users.SetKeyHash(user, PersonKeyHash(*key));
        person.PostTokens = options_.postBurst;
        person.PostTokensAt = person.EnteredAt;
        cookieLine = KeyCookieLine(cookieName, *key, kept);
    } else {
        Users.RemoveUser(user);
        Trace("prelogin was refused: ", kNoKey);
        return SorryPage(kNoKey, std::nullopt);
    }
    Trace("prelogin was ", user);
    StoreKey(person);
    if (!registration->reentered) MarkPresence("enter", person);
    if (host_) host_->Entered(person);
    StartSweep();
    return FramesPage(user, cookieLine);
}

Reply ChatRoom::SorryPage(std::string_view why, std::optional<std::chrono::seconds> retryAfter) {
    // The status tells a page's script what to do: a name someone else holds will not come free
    // by asking again; a rate, a cap or a full room may, after the Retry-After.
    std::string header;
    if (why == UserTable::kNameTaken || why == UserTable::kNameLookAlike) {
        header = site_.StatusHeader("409 Conflict");
    } else if (why == HostRoom::kRemoved) {
        header = site_.StatusHeader("403 Forbidden");  // asking again does not help until the ban ends
    } else if (retryAfter) {
        header = site_.StatusHeader("429 Too Many Requests", RetryAfterLine(*retryAfter));
    } else if (why == UserTable::kRoomFull || why == kNoKey) {
        header = site_.StatusHeader("503 Service Unavailable", RetryAfterLine(RetrySeconds(options_.nameGrace / 4)));
    } else {
        header = site_.PageHeader();  // the name itself breaks a rule: the page says which
    }
    const SharedText file = site_.ReadPage("sorry.html");
    if (!file) return Reply::File(site_.PagePath("sorry.html"), file, std::move(header));
    return Reply::Page(std::move(header), FillTemplate(*file, {{"%REASON%", HtmlEscape(why)}}));
}

std::vector<std::string> ChatRoom::KeysToKeep(const std::vector<std::string>& keys) const {
    // The cookie holds a few keys: those whose names have a stream open go first, then those of
    // names the room still holds, then the rest, so the key a new name pushes out is of one gone.
    const auto rank = [this](const std::string& key) {
        const std::optional<UserIndex> holder = Users.HolderOfKey(PersonKeyHash(key));
        if (!holder) return 2;
        return HasLiveStream(*holder) ? 0 : 1;
    };
    std::vector<std::pair<int, std::string>> ranked;
    for (const std::string& key : keys) ranked.emplace_back(rank(key), key);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> kept;
    for (auto& [_, key] : ranked) kept.push_back(std::move(key));
    return kept;
}

Reply ChatRoom::FramesPage(UserIndex user, const std::string& cookieLine) {
    const ChatUser& person = Users[user];
    const SharedText file = site_.ReadPage("frames.html");  // a missing file reads as empty text
    // What the page's script needs to show times in the reader's zone and to know the reader.
    const std::string offset = TimeTextConvertible() ? std::to_string(UtcOffsetMinutes()) : std::string();
    std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                    {{"%USERNAME%", HtmlEscape(person.UserName)},
                                     {"%SAYS%", HtmlEscape(person.Says)},
                                     {"%SHOWNNAME%", HtmlEscape(person.DisplayName)},
                                     {"%ZONEOFFSET%", offset}});
    return Reply::Page(site_.PageHeaderWith(cookieLine), std::move(page));
}
