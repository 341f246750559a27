// The server's own routes: the login page, which the root page also names, and the not-found
// page, the route table's fallback for every page no route has.
#include "server/form1.h"

#include "base/trace.h"
#include "text/html.h"

namespace {

constexpr std::string_view kNotFoundText = "<html><h1>Opps cant find your page!";
constexpr std::string_view kNoticeMark = "<!--notice-->";

}  // namespace

Reply Form1::LoginRoute() {
    // The file name on disk is always this lower-case name, whatever case the request used.
    const SharedText page = ReadPage("login.html");
    // A loop asks what the room's thread last saw: the room's state is the room's thread's alone.
    const std::string notice = room_ ? LoopLoginNotice() : LoginNotice ? LoginNotice() : std::string();
    if (notice.empty() || !page) return Reply::File(PagePath("login.html"), page, PageHeader_);
    // The page marks where a notice goes; a page without the mark gets it at its start.
    std::string text = *page;
    const std::string shown = "<p class=\"notice\" role=\"status\">" + HtmlEscape(notice) + "</p>";
    const size_t mark = text.find(kNoticeMark);
    if (mark == std::string::npos)
        text.insert(0, shown);
    else
        text.replace(mark, kNoticeMark.size(), shown);
    return Reply::Page(PageHeader_, std::move(text));
}

Reply Form1::NotFoundRoute(const HttpRequest& request) const {
    Trace("Oops couldnt find page ", request.Page, " for ", request.RemoteAddress);
    return Reply::Page(PageHeader_, std::string(kNotFoundText));
}
