// Request intake and routing. A connection takes one request: what arrives is gathered until the
// request line is complete and its header lines have ended (a request line without an HTTP version
// has none), the peer has closed its side, or the input limit is reached; then the
// whole text gathered so far is the request, and anything after it is read and dropped. A request
// line that is complete within the input limit is served whatever follows it. The request is cut
// apart, logged in List1 and routed by its page name, lower-cased in ASCII whatever the locale.
#include "server/form1.h"

#include "server/response_delivery.h"
#include "server/trace.h"

#include <algorithm>

namespace {

constexpr std::string_view kNotFoundText = "<html><h1>Opps cant find your page!";

// Only A to Z: a locale's own case rules (a Turkish dotless i) must not change a route.
std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// A request that ends with its header and whose method carries no body: nothing more will come.
bool ComesWhole(std::string_view received) {
    return received.ends_with("\r\n\r\n") && (received.starts_with("GET ") || received.starts_with("HEAD "));
}

}  // namespace

void Form1::wServer_DataArrival(int16_t Index, int64_t /*bytesTotal*/) {
    SocketControl& sock = wServer(Index);
    if (!sock.InputOverflowed() && !sock.PeerClosed() && !RequestComplete(sock.GetData())) return;
    const std::string received = sock.StopGathering(ComesWhole(sock.GetData()));
    if (received.find_first_not_of(' ') == std::string::npos && sock.PeerClosed()) {
        sock.Close();  // connected and went away without asking for anything
        return;
    }

    // Text beyond the cursor's range without a complete request line in it, or text that cannot
    // be cut into method and page, gets the not-found reply.
    std::optional<HttpRequest> parsed;
    if (!sock.InputOverflowed() || RequestLineComplete(received))
        parsed = ParseRequest(StrCursor, received, sock.RemoteHostIP());
    const bool wellFormed = parsed.has_value();
    if (!wellFormed) Trace("Index ", Index, " sent a request that cannot be cut");
    HttpRequest request = wellFormed ? std::move(*parsed) : HttpRequest{sock.RemoteHostIP(), {}, {}, {}, {}, {}};
    if (!TakeClientAddress(sock, request)) return;
    if (wellFormed && request.Page.empty()) {
        request.Page = "login.html";
    }

    // Text that could not be cut has no route name and gets the not-found reply.
    std::string routeName = wellFormed ? LowerCase(request.Page) : std::string();
    Trace("Request for ", routeName, " Assigned index ", Index);
    List1.AddItem(std::to_string(Index) + " - " + request.RemoteAddress + " ", request.Page);
    RunRoute(Index, sock.Serial(), std::move(routeName), std::move(request));
}

QCoro::Task<> Form1::RunRoute(int16_t Index, uint64_t serial, std::string routeName, HttpRequest request) {
    // Nothing a route does may end the server: whatever escapes it closes its connection.
    try {
        if (routeName == "login.html") {
            co_await LoginRoute(Index);
        } else if (const Route* route = FindRoute(routeName)) {
            co_await (*route)(Index, wServer(Index), std::move(request));
        } else {
            co_await NotFoundRoute(Index, std::move(request));
        }
    } catch (const std::exception& e) {
        Trace("Index ", Index, " failed: ", e.what());
        if (wServer(Index).Serial() == serial) wServer(Index).Close();
    } catch (...) {
        if (wServer(Index).Serial() == serial) wServer(Index).Close();
    }
}

QCoro::Task<> Form1::LoginRoute(int16_t Index) {
    // The file name on disk is always this lower-case name, whatever case the request used.
    ServeFile(wServer(Index), PagePath("login.html"), ReadPage("login.html"), PageHeader_);
    co_await WaitForSentAndClosed(Index);
}

QCoro::Task<> Form1::NotFoundRoute(int16_t Index, HttpRequest request) {
    Trace("Oops couldnt find page ", request.Page, " for ", request.RemoteAddress);
    wServer(Index).SendData(PageHeader_, kNotFoundText);
    co_await WaitForSentAndClosed(Index);
}
