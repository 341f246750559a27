// The message stream: for a known user whose request carries their key, a response that never
// ends, into which every chat line is written as it is posted (after a marker that says who is
// present, and the recent lines, when the room keeps some). A user's earlier stream is ended when
// they open a new one. Anyone else, and any request from another site, is redirected to the login
// page and changes nothing.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/people_list.h"
#include "http/request_origin.h"
#include "base/trace.h"

#include <limits>

namespace {

constexpr std::string_view kStreamHeader =
    "HTTP/1.1 200 OK\r\n"
    "Keep-Alive: timeout 15, Max = 99\r\n"
    "Connection: Keep-Alive\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: text/html\r\n"
    // Proxies pass each line on at once instead of gathering a buffer's worth, and keep no copy.
    "X-Accel-Buffering: no\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "FFFF\r\n";
constexpr std::string_view kBodyOpening = "<html><body bgcolor=black text=white>";
const std::string kStreamOpening = std::string(kStreamHeader).append(kBodyOpening);

// Enough text for browsers to start showing the page before the first line arrives: 200 bytes,
// most of them a style that keeps the page readable without a script, in the banner's font and
// colour. Long words wrap. The lines go into the element that the scroller "s" opens, and the
// scroller is laid out from its end, so the newest line stays in view until the reader scrolls
// back, while a few lines still start at the top; the lines' negative margin takes back the blank
// line of the first line's leading <br>. Only the scroller scrolls (a window cannot scroll above
// its top, where the column's older lines lie); it takes the keyboard's focus, so the
// conversation can be read back without a mouse, and it is a log for screen readers. The page
// has no doctype, so the scroller's height of 100% is the frame's less the body's margin. The
// lines name no language: people write in their own.
constexpr size_t kPaddingBytes = 200;
constexpr std::string_view kOpeningStyle =
    "<style>#s{height:100%;overflow:auto;display:flex;flex-flow:column-reverse;font:15px system-ui;color:#e6e6e6;"
    "word-wrap:anywhere}#s>*{margin:-1em 0 auto}</style><div id=s tabindex=0 role=log><div>";
static_assert(kOpeningStyle.size() <= kPaddingBytes);
const SharedText kStreamPadding = std::make_shared<const std::string>(
    std::string(kOpeningStyle) + std::string(kPaddingBytes - kOpeningStyle.size(), ' ') + "\r\n");

}  // namespace

Reply ChatRoom::BodyRoute(SlotRef slot, const HttpRequest& request) {
    const std::optional<UserIndex> found = Users.FindUser(request);
    Trace("Users personal index set to ", found.value_or(0), " (only > 0 is valid)");
    const std::vector<std::string> keyHashes = KeyHashes(request);
    if (host_ && host_->Banned(request, keyHashes)) {
        Trace("stream refused: the host removed this browser or address");
        return site_.StatusPage("403 Forbidden", "<html><h1>Removed</h1><p>" + std::string(HostRoom::kRemoved));
    }
    if (found && !Users[*found].Address.empty() && CarriesKeyOf(Users[*found], keyHashes) &&
        !FromAnotherSite(request.Headers, RefererRule::Required)) {
        const UserIndex user = *found;
        ChatUser& person = Users[user];
        // Each tab or device has a stream of its own, up to a few: past that the oldest ends. One
        // that has gone would only hold its place.
        const auto owner = StreamSet::Owner(user);
        for (const StreamSet::Id id : streams_->Of(owner))
            if (!streams_->Live(id)) streams_->End(id);
        if (streams_->CountOf(owner) == ChatUser::kMaxStreams)
            streams_->End(streams_->Of(owner).front());  // what was posted before it ends still reaches it
        if (person.AwaySince) {
            person.AwaySince.reset();
            Users.PresenceChanged();
            MarkPresence("back", person);
        }
        const std::string firstParam =
            request.Params && !request.Params->empty() ? request.Params->front() : std::string();
        site_.LogOf(Site::Log::Streams).AddItem(std::to_string(slot.index) + " - " + request.RemoteAddress + " ", firstParam);
        return Reply::Stream([this, user](SlotRef connection) { StartStream(connection, user); });
    }
    Trace("Redirected to login because on invalid user id");
    return Reply::Redirect("\\login.html");
}

void ChatRoom::StartStream(SlotRef slot, UserIndex user) {
    const ChatUser& person = Users[user];
    // Who is present now, so that a page coming back fetches the list only when it missed a change.
    std::vector<SharedText> replay{std::make_shared<const std::string>(PeopleMarker(Users))};
    // The room's lines and the person's own whispers, in the order they were posted.
    const std::string& keyHash = person.KeyHash;
    auto whisper = whispers_.begin();
    const auto replayWhispersBefore = [&](int64_t number) {
        for (; whisper != whispers_.end() && whisper->number < number; ++whisper)
            if (whisper->ReplaysTo(keyHash)) replay.push_back(whisper->chunk);
    };
    for (const RoomLine& line : history_) {
        replayWhispersBefore(line.number);
        replay.push_back(line.chunk);
    }
    replayWhispersBefore(std::numeric_limits<int64_t>::max());
    // The opening and the padding in one gathering write: the same bytes, one system call.
    const StreamSet::Opening opening{kStreamOpening, kStreamPadding, kBodyOpening.size() + kStreamPadding->size()};
    streams_->Open(slot, opening, replay, StreamSet::Owner(user));
}
