// The banner page: the requesting person's name and the list of people present, as option lines
// of a selection list, each showing the shown name as its text and its value. A banner request
// with a query posts a chat line first, so that the reply can say what became of it: the banner
// again when it was posted, the banner with "slow down" (and the seconds to wait) when the poster
// or their address is past its share, the banner with the reason when the line is blank, and a
// short refusal when the poster is not in the room, lacks the name's key, or came from another
// site. A page's script that asks for it (REPLY=status) gets only "204 No Content" for a posted
// line: it keeps its list of people from the stream, so the reply never grows with the room.
//
// The form posts its line in a POST's body, which keeps it out of addresses and logs, and a line
// posted that way is answered "303 See Other" to the banner's own address, which names only the
// person: a reload shows the banner and posts nothing again. A GET with the line in its query
// still posts and is answered with the banner, for links and scripts made that way. A banner
// address whose query names only the person shows the banner and posts nothing.
// Beside the shown name ("%USERNAME%"), the page gets the name as its form must send it back
// ("%USERVALUE%": the USER value decoded, but neither stripped nor trimmed), since posting finds
// the poster by the name exactly as it was entered.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/people_list.h"
#include "chat/shown_name.h"
#include "chat/time_text.h"
#include "http/request_body.h"
#include "base/trace.h"
#include "text/fill_template.h"
#include "text/html.h"
#include "text/line_text.h"
#include "text/query.h"

namespace {

constexpr std::string_view kSlowDown = "slow down";
constexpr std::string_view kBlankLine = "not posted: the line is blank";
constexpr std::string_view kBlankLinePage = "<html><p>Not posted: the line is blank.";
constexpr std::string_view kNotAFormPage =
    "<html><h1>Not posted</h1><p>A line is posted as a form (application/x-www-form-urlencoded).";
// A page's script asks for this reply to its post, since it keeps its list from the stream.
constexpr std::string_view kReplyField = "REPLY";
constexpr std::string_view kStatusOnly = "status";

// The room does not know the poster (it restarted, or let them go): a link enters again under
// the same name, with the browser's key. A name that could never enter gets the way in instead.
std::string NotInRoomPage(const HttpRequest& request) {
    const std::string name = GetParam(request.Params, "USER").value_or("");
    const std::string shown = CleanLineText(ShownName(name), kMaxShownChars);
    if (shown.empty() || name.size() > kMaxReceivedNameBytes)
        return "<html><h1>Not posted</h1><p>You are not in the room under this name. "
               "<a href=\"login.html\" target=\"_top\">Enter the room again</a>";
    return "<html><h1>Not posted</h1><p>You are not in the room under this name. <a href=\"frames.html?USER=" +
           HtmlEscape(name) + "\" target=\"_top\">Enter the room again as " + HtmlEscape(shown) + "</a>";
}
constexpr std::string_view kNameHeldPage =
    "<html><h1>Not posted</h1><p>This name is held by someone in the room, and this browser does not "
    "hold its key. <a href=\"login.html\" target=\"_top\">Enter under your own name</a>";

// The banner's own address, which names the person and nothing else: it only shows the banner.
bool NamesOnlyThePerson(const HttpRequest& request) {
    return request.Params && request.Params->size() == 1 && request.Params->front().starts_with("USER=");
}

// The value as it may stand in an address: what a browser would have escaped, and anything that
// could end a header line, is escaped; what is escaped already stays as it is.
std::string InAddress(std::string_view value) { return UrlEncode(value, "%+*"); }

}  // namespace

Reply ChatRoom::BannerRoute(SlotRef slot, const HttpRequest& request) {
    Trace("Serving up banner!");
    const bool byPost = request.Method == "POST";
    if (byPost && !CarriesForm(request.Headers)) return site_.StatusPage("415 Unsupported Media Type", kNotAFormPage);
    const bool posts = !request.Query.empty() && !NamesOnlyThePerson(request);
    const PostOutcome outcome = posts ? PostChat(slot, request) : PostOutcome{PostVerdict::Posted};
    switch (outcome.verdict) {
    case PostVerdict::Posted:
    case PostVerdict::AlreadyEntered:
        if (GetParam(request.Params, kReplyField) == kStatusOnly) return site_.StatusPage("204 No Content", {});
        if (byPost) return SeeBanner(request);
        return BannerPage(request);
    case PostVerdict::SlowDown:
        return BannerPage(request, kSlowDown, "429 Too Many Requests", RetryAfterLine(outcome.retryAfter));
    case PostVerdict::NoAddressee:
        // A script shows the reason as its status; a page without one gets the banner saying it.
        if (GetParam(request.Params, kReplyField) == kStatusOnly)
            return site_.StatusPage("422 Unprocessable Content", HtmlEscape(outcome.why));
        return BannerPage(request, "not sent: " + HtmlEscape(outcome.why), "422 Unprocessable Content");
    case PostVerdict::BlankLine:
        if (GetParam(request.Params, kReplyField) == kStatusOnly) return site_.StatusPage("400 Bad Request", kBlankLinePage);
        return BannerPage(request, kBlankLine, "400 Bad Request");
    case PostVerdict::NotInRoom:
        return site_.StatusPage("403 Forbidden", NotInRoomPage(request));
    case PostVerdict::NameHeld:
        return site_.StatusPage("403 Forbidden", kNameHeldPage);
    case PostVerdict::Muted:
        return site_.StatusPage("403 Forbidden", "<html><h1>Not posted</h1><p>" + std::string(HostRoom::kMuted));
    case PostVerdict::Removed:
        return site_.StatusPage("403 Forbidden", "<html><h1>Not posted</h1><p>" + std::string(HostRoom::kRemoved));
    case PostVerdict::SlowMode:
        return BannerPage(request, host_ ? host_->SlowText() : std::string(kSlowDown), "429 Too Many Requests",
                          RetryAfterLine(outcome.retryAfter));
    case PostVerdict::FromAnotherSite:
        break;
    }
    return site_.StatusPage("403 Forbidden", kFromAnotherSitePage);
}

Reply ChatRoom::SeeBanner(const HttpRequest& request) const {
    const std::string location = "banner.html?USER=" + InAddress(GetParam(request.Params, "USER").value_or(""));
    return Reply::Page(site_.StatusHeader("303 See Other", "Location: " + location + "\r\n"));
}

Reply ChatRoom::BannerPage(const HttpRequest& request, std::string_view status, std::string_view statusLine,
                           std::string_view extraLines) {
    const std::string received = GetParam(request.Params, "USER").value_or("");
    const std::string shownName = HtmlEscape(ShownName(received));
    const std::string formName = HtmlEscape(UrlDecode(received));
    const std::string& chatters = PeopleList(Users);
    const SharedText file = site_.ReadPage("banner.html");  // a missing file reads as empty text
    std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                    {{"%USERNAME%", shownName},
                                     {"%USERVALUE%", formName},
                                     {"%CHATTERS%", chatters},
                                     {"%STATUS%", status},
                                     {"%ZONE%", ZoneText()}});
    Trace("Banner Serve complete");
    return Reply::Page(statusLine.empty() ? site_.PageHeader() : site_.StatusHeader(statusLine, extraLines),
                       std::move(page));
}
