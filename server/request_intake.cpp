// Request intake and routing. A connection takes one request: what arrives is gathered until the
// request line is complete and its header lines have ended (a request line without an HTTP version
// has none) and a POST's body has come whole (request_body.h), the peer has closed its side, or the
// input limit is reached; then the whole text gathered so far is the request, and anything after
// it is read and dropped. A POST's form stands in place of the query. A request
// line that is complete within the input limit is served whatever follows it. The request is cut
// apart, logged in List1 and answered by the route its page name finds (route_table.h), whose
// reply RunRoute puts on the connection, once the turn's commit has run when the turn changed the
// store (turn_commit.h); a request whose Host is not the room's (room_hosts.h) is answered 421
// instead, whatever its page.
#include "server/form1.h"

#include "http/request_body.h"
#include "http/request_headers.h"
#include "base/trace.h"
#include "server/mailbox.h"

namespace {

// A request that ends with its header and whose method carries no body, or with its whole body:
// nothing more will come.
bool ComesWhole(std::string_view received, const BodyCheck& body) {
    if (body.state == BodyCheck::State::Whole) return received.size() == body.begin + body.length;
    return received.ends_with("\r\n\r\n") && (received.starts_with("GET ") || received.starts_with("HEAD "));
}

constexpr std::string_view kForeignHostPage =
    "<html><h1>Not this room</h1><p>This request names a host that is not this room's, so the room did not "
    "answer it. Open the room at one of the addresses its host gives; a host name of its own is added with "
    "--host-name.";
constexpr std::string_view kTwoHostsPage = "<html><h1>Bad request</h1><p>This request names its host twice.";
// What of a refused Host goes into the notice.
constexpr size_t kHostShown = 100;

}  // namespace

std::optional<Reply> Form1::RefusedHost(const SocketControl& sock, const HttpRequest& request) {
    switch (hosts_.Judge(request.Headers, [&sock] { return std::optional<std::string>(sock.LocalHostIP()); })) {
    case RoomHosts::Verdict::Room: return std::nullopt;
    case RoomHosts::Verdict::Malformed: return StatusPage("400 Bad Request", kTwoHostsPage);
    case RoomHosts::Verdict::Foreign: break;
    }
    const std::string_view host = HeaderValue(request.Headers, "Host").value_or("");
    Notice("a request from " + request.RemoteAddress + " for the host " + std::string(host.substr(0, kHostShown)) +
           " was refused; --host-name adds a name the room answers to");
    return StatusPage("421 Misdirected Request", kForeignHostPage);
}

void Form1::wServer_DataArrival(int16_t Index, int64_t /*bytesTotal*/) {
    SocketControl& sock = wServer(Index);
    const bool noMore = sock.InputOverflowed() || sock.PeerClosed();
    const bool complete = RequestComplete(sock.GetData());
    if (!noMore && !complete) return;
    const BodyCheck body = complete ? CheckBody(sock.GetData(), noMore) : BodyCheck{};
    if (body.state == BodyCheck::State::Waiting) return;
    const std::string received = sock.StopGathering(ComesWhole(sock.GetData(), body));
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
    if (wellFormed && body.state == BodyCheck::State::Whole && CarriesForm(request.Headers))
        TakeFormBody(request, std::string_view(received).substr(body.begin, body.length));

    // Text that could not be cut has no page, which no route has: it gets the not-found reply.
    Trace("Request for ", request.Page, " Assigned index ", Index);
    List1.AddItem(std::to_string(Index) + " - " + request.RemoteAddress + " ", request.Page);
    if (body.state == BodyCheck::State::Refused)
        RunRoute(SlotRef::Of(sock), std::move(request), StatusPage(body.status, body.page));
    else
        RunRoute(SlotRef::Of(sock), std::move(request));
}

// A loop's request for a room page, answered on the room's thread: the loop's route waits for the
// reply, which comes back through the loop's own mailbox and resumes it there. Nothing when the
// route failed.
class Form1::RoomAnswer {
public:
    RoomAnswer(Form1& loop, SlotRef slot, const HttpRequest& request) : loop_(loop), slot_(slot), request_(request) {}

    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        Form1* room = loop_.room_;
        Mailbox* back = loop_.mailbox_.get();
        room->mailbox_->Post([this, room, back, waiter, slot = slot_, request = request_] {
            room->AnswerForLoop(slot, request, [this, back, waiter](std::optional<Reply> reply, bool held) {
                back->Post([this, waiter, held, reply = std::move(reply)] {
                    reply_ = reply;
                    if (held) ++loop_.heldRoomReplies_;  // the loop's walks gather after such replies
                    waiter.resume();
                });
            });
        });
    }
    std::optional<Reply> await_resume() { return std::move(reply_); }

private:
    Form1& loop_;
    const SlotRef slot_;
    const HttpRequest& request_;
    std::optional<Reply> reply_;
};

QCoro::Task<> Form1::RunRoute(SlotRef slot, HttpRequest request, std::optional<Reply> refusal) {
    // Nothing a route does may end the server: whatever escapes it closes its connection.
    try {
        SocketControl* sock = slot.Find(wServer);
        if (!sock) co_return;
        // A Host that is not the room's is refused before any route sees the request, and so is
        // a body that could not be taken.
        std::optional<Reply> refused = RefusedHost(*sock, request);
        if (!refused) refused = std::move(refusal);
        std::optional<Reply> answered;
        if (refused)
            answered = std::move(refused);
        else if (room_ && !routes_.Has(request.Page) && room_->routes_.Has(request.Page))
            answered = co_await RoomAnswer(*this, slot, request);  // the room's page, on the room's thread
        else
            answered.emplace(routes_.Find(request.Page)(slot, request));
        // Nothing goes out about a change of this turn before the store holds it.
        if (storeCommit_.Pending()) co_await storeCommit_.Committed();
        sock = slot.Find(wServer);
        if (!sock) co_return;
        if (!answered) throw std::runtime_error("the room's route failed");
        const Reply& reply = *answered;
        if (reply.KeepsOpen()) {
            reply.Keep(slot);  // the keeper's streams write the opening
            WaitForSendComplete(slot.index);
            co_return;
        }
        sock->SendData(reply.Head(), reply.Body());
        co_await WaitForSentAndClosed(slot.index);
    } catch (const std::exception& e) {
        Trace("Index ", slot.index, " failed: ", e.what());
        if (SocketControl* sock = slot.Find(wServer)) sock->Close();
    } catch (...) {
        if (SocketControl* sock = slot.Find(wServer)) sock->Close();
    }
}
