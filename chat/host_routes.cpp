// The host's routes: host.html (the view, and the host link that opens it), host-do.html (the
// actions, each answered with a 303 back to the view), host-events.html (a stream that tells the
// view's script when to fetch the view again), join.html (the join screen for a projector) and
// host-export.html (the transcript as a download, at most kMaxExportBytes).
// Each refuses a request from another site and a browser without a host session; a host link
// with a wrong key counts against its address, which may offer kWrongKeysPerMinute a minute.
#include "chat/host_room.h"

#include "chat/chat_room.h"
#include "chat/host_key.h"
#include "chat/person_key.h"
#include "chat/transcript_export.h"
#include "http/request_headers.h"
#include "http/request_origin.h"
#include "base/trace.h"
#include "text/html.h"
#include "text/query.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// Host pages are never kept by a browser or a proxy.
constexpr std::string_view kNoStore = "Cache-Control: no-store\r\n";
// These pages are sent with an error status and show nothing from the request, so they need no
// escaping.
constexpr std::string_view kNotHostPage =
    "<!DOCTYPE html><html lang=en><title>framechat: not the host</title><main><h1>Not the host</h1>"
    "<p>This page is for the host of the room. Open the host link that the program printed when it "
    "started (or its window opened), or <a href=\"login.html\">enter the room</a>.</p></main>";
constexpr std::string_view kWrongKeyPage =
    "<!DOCTYPE html><html lang=en><title>framechat: wrong host key</title><main><h1>Wrong host key</h1>"
    "<p>This link does not hold the room's host key.</p></main>";
constexpr std::string_view kTooManyPage =
    "<!DOCTYPE html><html lang=en><title>framechat: too many wrong keys</title><main><h1>Too many wrong "
    "keys</h1><p>Too many wrong host keys came from your address. Please try again in a minute.</p></main>";

// The last line opens a chunk of FFFF hex, 65535 bytes, that is left unfinished: the opening and
// the later event comments are data inside it, so neither needs chunk framing of its own.
constexpr std::string_view kEventsHeader =
    "HTTP/1.1 200 OK\r\n"
    "Connection: Keep-Alive\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: text/html\r\n"
    "X-Accel-Buffering: no\r\n"
    "Cache-Control: no-store\r\n"
    "\r\n"
    "FFFF\r\n";
// Both texts are HTML comments, so nothing shows if the stream is rendered as a page. They are
// shared strings, made once for all streams.
const SharedText kEventsOpening = std::make_shared<const std::string>("<!-- host -->\r\n");
const SharedText kChanged = std::make_shared<const std::string>("<!--changed-->\r\n");

// Browsers do not keep cookies apart by port, so the port is part of the name: two rooms on one
// machine would otherwise overwrite each other's host session.
std::string SessionCookieName(int port) { return "framechat_host_" + std::to_string(port); }

}  // namespace

// The allowance refills continuously instead of restarting each minute, and it is brought up to
// date only when asked about. Ten wrong keys at once leave 0; after 6 seconds 6 * 10 / 60 = 1 is
// back and one more try is allowed. An address without an entry has its full allowance.
bool HostRoom::TooManyWrongKeys(const std::string& address) {
    const auto found = wrongKeys_.find(address);
    if (found == wrongKeys_.end()) return false;
    Allowance& allowance = found->second;
    const auto now = Clock::now();
    const double refilled = allowance.left + std::chrono::duration<double>(now - allowance.at).count() *
                                                 kWrongKeysPerMinute / 60.0;
    allowance.left = std::min<double>(kWrongKeysPerMinute, refilled);
    allowance.at = now;
    // A full allowance says the same as no entry, so the entry goes. The reference into it is dead
    // after this.
    if (allowance.left >= kWrongKeysPerMinute) {
        wrongKeys_.erase(found);
        return false;
    }
    return allowance.left < 1;
}

// Asking TooManyWrongKeys first also refills the entry, so at least 1 is left to take and the
// allowance never falls below 0. A new address starts at 10 and has 9 after its first wrong key.
bool HostRoom::TakeWrongKey(const std::string& address) {
    if (TooManyWrongKeys(address)) return false;
    auto [entry, fresh] = wrongKeys_.try_emplace(address, Allowance{double(kWrongKeysPerMinute), Clock::now()});
    entry->second.left -= 1;
    // Addresses that stopped trying are forgotten once full again (TooManyWrongKeys); a flood of
    // addresses is bounded by dropping the lot, which only forgives.
    if (wrongKeys_.size() > 65536) wrongKeys_.clear();
    return true;
}

bool HostRoom::IsHost(const HttpRequest& request) {
    // This comes before the cookie is looked at, so even a live session does not help a request
    // that another site caused.
    if (FromAnotherSite(request.Headers)) return false;
    const std::optional<std::string_view> token =
        CookieValue(request.Headers, SessionCookieName(site_.ListeningPort()));
    if (!token) return false;
    // A token of 128 random bits cannot be guessed, so an unknown one (a session of an earlier
    // run of the program) does not count as a wrong key: it would shut the host out of their own
    // new link.
    if (!IsHostToken(*token)) return false;
    // Sessions are kept as hashes only, so the cookie's token is hashed before it is compared.
    const std::string hash = PersonKeyHash(*token);
    bool found = false;
    // SameHash stands before the "||" so that it runs for every session: the time taken does not
    // tell which one matched.
    for (const std::string& session : sessions_) found = SameHash(session, hash) || found;
    return found;
}

// The order decides the answer: another site is told only that, and an address out of tries gets
// the 429 before the general page. Asking here takes nothing from the allowance.
Reply HostRoom::NotHost(const HttpRequest& request) {
    if (FromAnotherSite(request.Headers)) return site_.StatusPage("403 Forbidden", kFromAnotherSitePage);
    if (TooManyWrongKeys(request.RemoteAddress)) return site_.StatusPage("429 Too Many Requests", kTooManyPage);
    return site_.StatusPage("403 Forbidden", kNotHostPage);
}

Reply HostRoom::TakeKey(const HttpRequest& request, std::string_view key) {
    if (FromAnotherSite(request.Headers)) {
        Trace("a host key came from another site; refused");
        return site_.StatusPage("403 Forbidden", kFromAnotherSitePage);
    }
    // While the address is out of tries even the right key is refused; otherwise the answer would
    // still tell a guesser when a guess was right.
    if (TooManyWrongKeys(request.RemoteAddress)) return site_.StatusPage("429 Too Many Requests", kTooManyPage);
    const std::string decoded = UrlDecode(CutEncoded(key, 2 * kHostKeyHexDigits));
    // An empty hash marks a key that does not have a token's form. It matches nothing below and
    // counts as a wrong key.
    const std::string hash = IsHostToken(decoded) ? PersonKeyHash(decoded) : std::string();
    const auto now = Clock::now();
    // Expired keys go first, so the search below meets only live ones.
    std::erase_if(oneTimeKeys_, [&](const auto& entry) { return entry.second <= now; });
    bool oneTime = false;
    for (auto entry = oneTimeKeys_.begin(); entry != oneTimeKeys_.end() && !hash.empty(); ++entry) {
        if (!SameHash(entry->first, hash)) continue;
        // The key is used up here, which is what makes it work once. The erase invalidates the
        // iterator, so the loop must end at once.
        oneTimeKeys_.erase(entry);
        oneTime = true;
        break;
    }
    // A one-time key and the host key lead to the same kind of session; only when neither matches
    // is a try taken from the address.
    if (hash.empty() || (!oneTime && !SameHash(hash, options_.keyHash))) {
        (void)TakeWrongKey(request.RemoteAddress);
        // The log names the address but not the key offered, which may be a mistyped real one.
        site_.LogOf(Site::Log::Host).AddItem("wrong key - " + request.RemoteAddress);
        return site_.StatusPage("403 Forbidden", kWrongKeyPage);
    }
    // The session gets a fresh token of its own, so the cookie never holds the host key.
    const std::optional<std::string> token = NewHostToken();
    if (!token) return site_.StatusPage("503 Service Unavailable", "<html><h1>The room could not make a session");
    // New sessions go to the back, so trimming from the front ends the oldest: a 17th login signs
    // out the first.
    sessions_.push_back(PersonKeyHash(*token));
    while (sessions_.size() > kMaxSessions) sessions_.pop_front();
    site_.LogOf(Site::Log::Host).AddItem("session opened - " + request.RemoteAddress);
    // HttpOnly hides the token from page scripts, and SameSite=Strict keeps the browser from
    // sending it with requests that start on another site.
    const std::string cookie = "Set-Cookie: " + SessionCookieName(site_.ListeningPort()) + "=" + *token +
                               "; Path=/; HttpOnly; SameSite=Strict\r\n";
    // The redirect goes to the bare host.html, which takes the key out of the address shown.
    return Reply::Page(site_.StatusHeader("303 See Other", cookie + "Location: host.html\r\n" + std::string(kNoStore)));
}

Reply HostRoom::ViewRoute(SlotRef /*slot*/, const HttpRequest& request) {
    // The key is handled before the session check, because a browser that follows the host link
    // has no session yet.
    if (const std::optional<std::string> key = GetParam(request.Params, "key")) return TakeKey(request, *key);
    if (!IsHost(request)) return NotHost(request);
    DropExpiredBans();
    return Reply::Page(site_.PageHeaderWith(kNoStore), ViewPage());
}

Reply HostRoom::JoinRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (!IsHost(request)) return NotHost(request);
    const std::optional<int64_t> at = [&]() -> std::optional<int64_t> {
        const std::string text = GetParam(request.Params, "at").value_or("0");
        // At most four digits are accepted, so stoll cannot overflow or throw. Anything else, such
        // as "-1" or "12345", falls back to 0.
        if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
        return std::stoll(text);
    }();
    return Reply::Page(site_.PageHeaderWith(kNoStore), JoinPage(size_t(at.value_or(0))));
}

Reply HostRoom::ActionRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (!IsHost(request)) return NotHost(request);
    // A refused action changes the answer to a 409 with the reason and is not logged here. A done
    // one is logged and answered with a 303, so reloading the view does not repeat it.
    const Result<std::string> done = Act(request);
    if (!done) {
        return Reply::Page(site_.StatusHeader("409 Conflict", kNoStore),
                           "<!DOCTYPE html><html lang=en><title>framechat: not done</title><main><h1>Not done</h1><p>" +
                               HtmlEscape(done.Error()) + ".</p><p><a href=\"host.html\">Back to the host view</a></p></main>");
    }
    site_.LogOf(Site::Log::Host).AddItem(*done + " - " + request.RemoteAddress);
    return Reply::Page(site_.StatusHeader("303 See Other", "Location: host.html\r\n" + std::string(kNoStore)));
}

Reply HostRoom::ExportRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (!IsHost(request)) return NotHost(request);
    const std::string name = GetParam(request.Params, "format").value_or("");
    const std::optional<ExportFormat> format = ExportFormatNamed(name);
    const auto refused = [this](std::string_view status, const std::string& why) {
        return Reply::Page(site_.StatusHeader(status, kNoStore),
                           "<!DOCTYPE html><html lang=en><title>framechat: no export</title><main><h1>No export</h1><p>" +
                               HtmlEscape(why) + "</p><p><a href=\"host.html\">Back to the host view</a></p></main>");
    };
    if (!format) return refused("404 Not Found", "The transcript comes as text, html or jsonl.");
    if (options_.stateDir.empty()) return refused("409 Conflict", "The room keeps no transcript: it runs without --state-dir.");
    std::string body;
    bool tooLarge = false;
    const Result<int64_t> exported = ExportTranscript(options_.stateDir, *format, {}, [&](std::string_view piece) {
        // The size is tested before the piece is added, so the body never exceeds the limit;
        // exactly 32 MiB still passes. Returning false tells the export to stop.
        tooLarge = body.size() + piece.size() > kMaxExportBytes;
        if (!tooLarge) body.append(piece);
        return !tooLarge;
    });
    // This is asked before the export's own result, so a stop for size gets this message whatever
    // the stopped export returned.
    if (tooLarge)
        return refused("413 Content Too Large", "The transcript is larger than the view hands out; export it with "
                                                "framechat --state-dir DIR --export " + name + ".");
    if (!exported) return refused("500 Internal Server Error", exported.Error());
    site_.LogOf(Site::Log::Host).AddItem("export " + name + " - " + request.RemoteAddress);
    static constexpr std::pair<ExportFormat, std::pair<std::string_view, std::string_view>> kTypes[] = {
        {ExportFormat::Text, {"text/plain; charset=utf-8", "txt"}},
        {ExportFormat::Html, {"text/html; charset=utf-8", "html"}},
        {ExportFormat::Jsonl, {"application/jsonl; charset=utf-8", "jsonl"}},
    };
    // The result is used without a check against the end, so every ExportFormat needs its row in
    // kTypes.
    const auto type = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == *format; });
    std::string extra(kNoStore);
    extra += "Content-Disposition: attachment; filename=\"transcript.";
    extra += type->second.second;
    extra += "\"\r\n";
    std::string header = site_.PageHeaderWith(extra);
    const std::string_view html = "Content-Type: text/html\r\n";
    // The page header announces HTML, so that line is exchanged for the format's own type; a
    // second Content-Type beside it would be ambiguous.
    if (const size_t at = header.find(html); at != std::string::npos)
        header.replace(at, html.size(), "Content-Type: " + std::string(type->second.first) + "\r\n");
    return Reply::Page(std::move(header), std::move(body));
}

Reply HostRoom::EventsRoute(SlotRef /*slot*/, const HttpRequest& request) {
    if (!IsHost(request)) return NotHost(request);
    // The session is checked once, before the stream opens. The size given is the opening's alone,
    // 15 bytes, without the header.
    return Reply::Stream([this](SlotRef connection) {
        streams_->Open(connection, {kEventsHeader, kEventsOpening, kEventsOpening->size()}, {});
    });
}

std::string HostRoom::OneTimeKey() {
    const std::optional<std::string> key = NewHostToken();
    if (!key) return {};
    // Only the hash and the expiry are kept; the key itself exists just in the returned string.
    // Keys are appended, so the front one erased beyond 16 is the oldest.
    oneTimeKeys_.emplace_back(PersonKeyHash(*key), Clock::now() + kOneTimeKeyLife);
    if (oneTimeKeys_.size() > kMaxSessions) oneTimeKeys_.erase(oneTimeKeys_.begin());
    return *key;
}

int HostRoom::EndAllStreams() { return streams_->EndAll(); }

void HostRoom::Changed() {
    // With no view open nothing is scheduled and the flag stays clear, so the first change after a
    // view opens is sent.
    if (changePending_ || streams_->Size() == 0) return;
    changePending_ = true;
    // Many changes in one turn (a removal, its line, the people's list) are one event.
    site_.AtEndOfTurn([this] {
        // Clearing the flag lets a change in a later turn schedule its own event.
        changePending_ = false;
        streams_->Publish(kChanged);
    });
}
