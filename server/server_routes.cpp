// The server's own routes: the login page, which the root page also names, and the not-found
// page, the route table's fallback for every page no route has.
#include "server/form1.h"

#include "server/trace.h"

namespace {

constexpr std::string_view kNotFoundText = "<html><h1>Opps cant find your page!";

}  // namespace

Reply Form1::LoginRoute() {
    // The file name on disk is always this lower-case name, whatever case the request used.
    return Reply::File(PagePath("login.html"), ReadPage("login.html"), PageHeader_);
}

Reply Form1::NotFoundRoute(const HttpRequest& request) const {
    Trace("Oops couldnt find page ", request.Page, " for ", request.RemoteAddress);
    return Reply::Page(PageHeader_, std::string(kNotFoundText));
}
