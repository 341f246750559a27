// Posting: a banner request with a query puts one chat line into every open message stream, or,
// for a whisper, into the streams of the poster and the addressee alone: it is marked as private
// ("privately", and a class), and only they get it again from the history. A whisper needs one
// person present to go to; to "all" or to no one present it is refused, saying why. Only
// the person themselves posts under their name: the request must carry the name's key and come
// from no other site, and each person has a share of lines a second, and so has their address. A person's entry line is
// posted once, so a reload that comes back under the name announces no one again. A line that
// shows nothing (only white space, or characters that draw nothing) is refused; a request
// without SAYS still posts its line, with an empty text.
//
// The line is built once and the same bytes go to every stream; only the chunk framing around
// them is the stream's own. Each value is capped before it is decoded, decoded once, cleaned of
// control and bidi characters and cut to its length, then escaped. A stream is written only while
// it is still the connection its user opened; a user whose stream has gone keeps the name for the
// name grace. A stream that cannot take the line at once keeps it queued, so no reader can hold
// up a post.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/name_check.h"
#include "chat/shown_name.h"
#include "chat/time_text.h"
#include "http/request_origin.h"
#include "base/trace.h"
#include "text/html.h"
#include "text/line_text.h"
#include "text/query.h"
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr std::string_view kEntryAction = "enters";
constexpr std::string_view kWhisperAction = "whispers";
constexpr std::string_view kEveryone = "all";

// A value as the line holds it: capped, decoded, cleaned and cut to `maxChars`.
std::string Cleaned(const HttpRequest& request, const char* name, size_t maxChars) {
    const std::string received = GetParam(request.Params, name).value_or("");
    return CleanReceivedValue(received, maxChars);
}

// Whether a line's text, cleaned, would show nothing: white space, characters that draw nothing,
// and default-ignorable ones alone.
bool ShowsNothing(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const Utf8Step step = DecodeUtf8(text, at);
        at += step.length;
        const auto c = static_cast<UChar32>(step.code);
        const bool blank = u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
                           DrawsNothing(step.code);
        if (!blank) return false;
    }
    return true;
}

}  // namespace

ChatRoom::LineParts ChatRoom::PartsOf(const HttpRequest& request) {
    return {Cleaned(request, "ACTION", kMaxShownChars), Cleaned(request, "WHOTO", kMaxShownChars),
            Cleaned(request, "SAYS", kMaxLineChars)};
}

std::string ChatRoom::ChatLine(const HttpRequest& request, const ChatUser& poster, bool forHost) const {
    LineParts parts = PartsOf(request);
    if (forHost && parts.action == kWhisperAction) parts.text = "\xE2\x80\xA6";  // who to whom, never what
    const std::string whoTo = HtmlEscape(parts.addressee);
    const std::string action = HtmlEscape(parts.action);
    // As the list of people shows them: "Bob " and "<b>Bob</b>" post as "Bob".
    const std::string user = HtmlEscape(poster.DisplayName);
    if (parts.action == kWhisperAction)
        // Set apart by its colour without a script, by its class with one, and by a word for everyone.
        return "<br></a><span class=\"private\" style=\"color:#d2b6ff\">(" + TimeText() + ") " + user + " privately " +
               action + " " + whoTo + " : " + HtmlEscape(parts.text) + "</span><br>\r\n";
    return "<br></a>(" + TimeText() + ") " + user + " " + action + " " + whoTo + " : " + HtmlEscape(parts.text) +
           "<br>\r\n";
}

std::optional<UserIndex> ChatRoom::WhisperedTo(const HttpRequest& request, std::string& why) const {
    const std::string to = Cleaned(request, "WHOTO", kMaxShownChars);
    if (to.empty() || to == kEveryone) {
        why = "A whisper goes to one person: pick someone in the list.";
        return std::nullopt;
    }
    const std::optional<UserIndex> addressee = Users.FindShown(to);
    if (!addressee) why = to + " is not in the room, so the whisper was not sent.";
    return addressee;
}

ChatRoom::PostOutcome ChatRoom::PostChat(SlotRef slot, const HttpRequest& request) {
    if (FromAnotherSite(request.Headers, RefererRule::Required)) return {PostVerdict::FromAnotherSite};
    const std::optional<UserIndex> poster = Users.FindUser(request);
    if (!poster || Users[*poster].Address.empty()) return {PostVerdict::NotInRoom};
    ChatUser& author = Users[*poster];
    if (!CarriesKeyOf(author, KeyHashes(request))) return {PostVerdict::NameHeld};
    const bool entering = GetParam(request.Params, "ACTION") == kEntryAction;
    if (entering && !author.EntryPending) return {PostVerdict::AlreadyEntered};
    if (!entering && GetParam(request.Params, "SAYS") && ShowsNothing(Cleaned(request, "SAYS", kMaxLineChars)))
        return {PostVerdict::BlankLine};
    std::optional<UserIndex> whisperedTo;
    if (GetParam(request.Params, "ACTION") == kWhisperAction) {
        std::string why;
        whisperedTo = WhisperedTo(request, why);
        if (!whisperedTo) return {PostVerdict::NoAddressee, {}, std::move(why)};
    }
    if (host_) {
        switch (host_->MayPost(author, request, entering)) {
        case HostRoom::PostBar::None: break;
        case HostRoom::PostBar::Muted: return {PostVerdict::Muted};
        case HostRoom::PostBar::Removed: return {PostVerdict::Removed};
        case HostRoom::PostBar::Slow: return {PostVerdict::SlowMode, RetrySeconds(host_->SlowWait(author))};
        }
    }
    if (const Wait wait = TakePostToken(author, request.RemoteAddress); wait > Wait::zero())
        return {PostVerdict::SlowDown, RetrySeconds(wait)};
    author.EntryPending = false;

    const std::string line = ChatLine(request, author);
    Trace("Chat to post: ", line);
    site_.LogOf(Site::Log::Posts).AddItem(std::to_string(slot.index) + " - " + request.RemoteAddress, "");
    // The transcript keeps the parts too, so that it reads without the markup.
    LineParts parts = store_ ? PartsOf(request) : LineParts{};
    StoredLine record{0, author.DisplayName, slot.index, request.RemoteAddress, {}, 0, std::move(parts.action),
                      std::move(parts.addressee), std::move(parts.text)};
    Audience audience;
    std::string hostLine;
    if (whisperedTo) {
        record.privateFrom = author.KeyHash;
        record.privateTo = Users[*whisperedTo].KeyHash;
        // A party without a key still gets it live; the history names the line private either way.
        if (record.privateTo->empty()) record.privateTo = "-";
        audience = {StreamSet::Owner(*poster), StreamSet::Owner(*whisperedTo)};
        hostLine = ChatLine(request, author, true) + "\r\n";
    }
    // Stored with the rest of the turn's lines at its end, before the reply and the fan-out.
    PostLine(line + "\r\n", std::move(record), &author, audience, hostLine);
    return {PostVerdict::Posted};
}

void ChatRoom::MarkPresence(std::string_view change, const ChatUser& user) {
    // An escaped name holds no ">", so it cannot end the comment early.
    Broadcast(std::make_shared<const std::string>("<!--" + std::string(change) + ":" + HtmlEscape(user.DisplayName) +
                                                  "-->\r\n"));
}
