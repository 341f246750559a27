// The host's state and actions: who is muted, who is banned and until when, the room's lock and
// slow mode, the latest lines with their posters, and what each action does to the room.
#include "chat/host_room.h"

#include "chat/chat_room.h"
#include "chat/shown_name.h"
#include "chat/time_text.h"
#include "base/trace.h"
#include "text/html.h"
#include "text/line_text.h"
#include "text/query.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, for what the view shows. Bans and slow mode are measured on the steady Clock,
// so setting the system's time neither shortens nor lengthens them.
int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A field of the action's query: capped, decoded once, cleaned of controls and cut.
std::string Field(const HttpRequest& request, const char* name, size_t maxChars) {
    // A missing field reads as empty text, so callers treat the two alike.
    const std::string received = GetParam(request.Params, name).value_or("");
    return CleanReceivedValue(received, maxChars);
}

std::optional<int64_t> Number(const HttpRequest& request, const char* name) {
    const std::string text = GetParam(request.Params, name).value_or("");
    // Eighteen digits fit in an int64_t, so stoll cannot overflow and throw. A sign is refused
    // too, so the result is never negative, and callers need to check only for zero and their
    // upper limit.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

// The line's markup as the view shows it: without the line's opening and its line ends.
std::string LineHtml(std::string_view bytes) {
    constexpr std::string_view kOpening = "<br></a>";
    constexpr std::string_view kEnd = "<br>\r\n\r\n";
    // Each end is cut only if it is there, so a line of another shape passes through whole. The
    // two texts must match what Announce puts around its line.
    if (bytes.starts_with(kOpening)) bytes.remove_prefix(kOpening.size());
    if (bytes.ends_with(kEnd)) bytes.remove_suffix(kEnd.size());
    return std::string(bytes);
}

}  // namespace

// The handlers and the notice registered here capture this, so the object must stay where it was
// built. The site and the room must outlive it, as the destructor calls both.
HostRoom::HostRoom(Site& site, ChatRoom& room, HostOptions options)
    : site_(site), room_(room), options_(std::move(options)),
      streams_(site.MakeStreams({.keepAlive = kKeepAlive,
                                 .keepAliveText = nullptr,
                                 .share = 0,
                                 .workWaiting = [&site] { return site.WorkWaiting(); }})) {
    using HostRoute = Reply (HostRoom::*)(SlotRef, const HttpRequest&);
    static constexpr std::pair<const char*, HostRoute> kRoutes[] = {
        {"host.html", &HostRoom::ViewRoute},
        {"host-do.html", &HostRoom::ActionRoute},
        {"host-events.html", &HostRoom::EventsRoute},
        {"join.html", &HostRoom::JoinRoute},
        {"host-export.html", &HostRoom::ExportRoute},
    };
    // The handler takes its own copy of the member pointer, because the loop's binding ends with
    // each turn.
    for (const auto& [name, route] : kRoutes)
        site_.AddRoute(name, [this, route = route](SlotRef slot, const HttpRequest& request) {
            return (this->*route)(slot, request);
        });
    room_.AttachHost(this);
    // The notice reads locked_ when it is asked, so locking the room needs no new registration.
    // Empty text stands for an open room.
    site_.SetLoginNotice([this] { return locked_ ? std::string(kClosed) : std::string(); });
}

// Takes back the room's pointer and the notice, which would otherwise refer to an object that is
// gone.
HostRoom::~HostRoom() {
    room_.AttachHost(nullptr);
    site_.SetLoginNotice(nullptr);
}

// ---------------------------------------------------------------------------------------------
// What the room asks

void HostRoom::DropExpiredBans() {
    const auto now = Clock::now();
    const auto before = bans_.size();
    std::erase_if(bans_, [&](const Ban& ban) { return ban.until <= now; });
    // Changed is called only when a ban really went, since Banned comes through here on each check
    // while there are bans.
    if (bans_.size() != before) Changed();
}

bool HostRoom::Banned(const HttpRequest& request, const std::vector<std::string>& keyHashes) {
    if (bans_.empty()) return false;
    // Once the ended bans are dropped, a match below is in force and needs no look at the time.
    DropExpiredBans();
    return std::any_of(bans_.begin(), bans_.end(), [&](const Ban& ban) {
        if (ban.address) return ban.value == request.RemoteAddress;
        return std::find(keyHashes.begin(), keyHashes.end(), ban.value) != keyHashes.end();
    });
}

HostRoom::PostBar HostRoom::MayPost(const ChatUser& poster, const HttpRequest& request, bool entering) {
    if (Banned(request, {poster.KeyHash})) return PostBar::Removed;
    if (muted_.contains(poster.KeyHash)) return PostBar::Muted;
    if (slowSeconds_ > 0 && !entering) {
        const auto found = people_.find(poster.KeyHash);
        if (found != people_.end() && found->second.lastPost &&
            Clock::now() - *found->second.lastPost < std::chrono::seconds(slowSeconds_))
            return PostBar::Slow;
    }
    return PostBar::None;
}

std::chrono::steady_clock::duration HostRoom::SlowWait(const ChatUser& poster) const {
    const auto found = people_.find(poster.KeyHash);
    if (slowSeconds_ <= 0 || found == people_.end() || !found->second.lastPost) return {};
    return std::max(Clock::duration::zero(), *found->second.lastPost + std::chrono::seconds(slowSeconds_) - Clock::now());
}

std::string HostRoom::SlowText() const {
    return "Slow mode: one line every " + std::to_string(slowSeconds_) + (slowSeconds_ == 1 ? " second." : " seconds.");
}

// ---------------------------------------------------------------------------------------------
// What the room tells

void HostRoom::Entered(const ChatUser& user) {
    // People without a key would otherwise share the one entry under the empty hash.
    if (user.KeyHash.empty()) return;
    Person& person = people_[user.KeyHash];
    // Zero means not yet set, so a repeated call keeps the first time of entry. The entry may
    // already exist, as LinePosted makes one too.
    if (person.enteredUtcMs == 0) person.enteredUtcMs = UtcNowMs();
    Changed();
}

// The mute, the line count and the slow-mode time last for one stay and go with the person. Bans
// are kept apart and stay.
void HostRoom::Left(const ChatUser& user) {
    people_.erase(user.KeyHash);
    muted_.erase(user.KeyHash);
    Changed();
}

void HostRoom::LinePosted(int64_t number, const StoredLine& record, std::string_view bytes, const ChatUser* poster) {
    // A line with no poster, or one without a key, is counted for nobody but is still listed
    // below.
    if (poster && !poster->KeyHash.empty()) {
        Person& person = people_[poster->KeyHash];
        ++person.lines;
        person.lastPost = Clock::now();
    }
    lines_.push_back({number, record.poster, record.address, LineHtml(bytes)});
    while (lines_.size() > kRecentLines) lines_.pop_front();
    Changed();
}

// ---------------------------------------------------------------------------------------------
// The actions

Result<UserIndex> HostRoom::Target(const HttpRequest& request) const {
    // The view names a person by their slot and their shown name, so a slot that someone else has
    // taken since the view was shown is not acted on.
    const std::optional<int64_t> slot = Number(request, "who");
    const std::string name = Field(request, "name", kMaxShownChars);
    // The range is checked on the 64-bit number, before the cast to UserIndex could turn a large
    // one into a real slot.
    if (!slot || *slot < 1 || *slot > room_.Users.TopIndex()) return Failure{"nobody of that number is in the room"};
    const ChatUser& user = room_.Users[UserIndex(*slot)];
    if (user.Address.empty() || user.DisplayName != name) return Failure{"that person is no longer in the room"};
    return UserIndex(*slot);
}

void HostRoom::Remove(UserIndex index, bool address) {
    // A copy, so the bans do not depend on what becomes of the slot.
    const ChatUser user = room_.Users[index];
    const auto until = Clock::now() + options_.ban;
    // The same end as until, for display. Adding the bare count needs options_.ban to be in
    // milliseconds.
    const int64_t untilUtcMs = UtcNowMs() + options_.ban.count();
    const auto ban = [&](bool byAddress, const std::string& value) {
        // An empty value would match every poster without a key, so it makes no ban.
        if (value.empty()) return;
        if (bans_.size() >= kMaxBans) {
            // The one nearest its end makes room.
            bans_.erase(std::min_element(bans_.begin(), bans_.end(),
                                         [](const Ban& a, const Ban& b) { return a.until < b.until; }));
        }
        // Ids count upward and are not given out again, so a Lift button from an old view finds no
        // ban rather than a newer one.
        bans_.push_back({nextBan_++, byAddress, value, user.DisplayName, user.Address, until, untilUtcMs});
    };
    ban(false, user.KeyHash);
    // This is a second ban beside the one on the key, and each is lifted on its own.
    if (address) ban(true, user.Address);
    room_.RemoveUser(index, " was removed by the host", true);
}

void HostRoom::Announce(const HttpRequest& request, std::string_view text) {
    const std::string line = "<br></a>(" + TimeText() + ") <span class=host>" + HtmlEscape(hostName_) +
                             "</span> says all : " + HtmlEscape(text) + "<br>\r\n\r\n";
    // The line above carries the text escaped for the page; the record gets it as plain text.
    room_.PostLine(line, {0, hostName_, 0, request.RemoteAddress, {}, 0, "says", "all", std::string(text)});
}

bool HostRoom::DeleteLine(int64_t number) {
    const auto before = lines_.size();
    std::erase_if(lines_, [&](const Line& line) { return line.number == number; });
    const bool known = room_.DeleteLine(number);
    Changed();
    // The room and this list hold different spans of lines, so a line found in either one counts
    // as deleted.
    return known || lines_.size() != before;
}

Result<std::string> HostRoom::Act(const HttpRequest& request) {
    const std::string action = GetParam(request.Params, "do").value_or("");
    if (action == "mute" || action == "unmute" || action == "remove" || action == "remove-address") {
        const Result<UserIndex> index = Target(request);
        if (!index) return Failure{index.Error()};
        const ChatUser& user = room_.Users[*index];
        // Put together before the action, because user refers to the live slot that Remove passes
        // to RemoveUser.
        const std::string target = action + " " + user.DisplayName;
        if (action == "mute") muted_.insert(user.KeyHash);
        else if (action == "unmute") muted_.erase(user.KeyHash);
        else Remove(*index, action == "remove-address");
        Changed();
        return target;
    }
    if (action == "lift") {
        const std::optional<int64_t> id = Number(request, "ban");
        // Without a valid id nothing matches, and the answer is the same as for a ban that has
        // ended.
        const auto found = std::find_if(bans_.begin(), bans_.end(), [&](const Ban& ban) { return id && ban.id == *id; });
        if (found == bans_.end()) return Failure{"that ban has ended already"};
        // Copied before the erase, which leaves found invalid.
        const std::string target = "lift " + (found->address ? found->value : found->name);
        bans_.erase(found);
        Changed();
        return target;
    }
    if (action == "delete") {
        const std::optional<int64_t> number = Number(request, "line");
        if (!number || !DeleteLine(*number)) return Failure{"there is no such line"};
        return "delete " + std::to_string(*number);
    }
    if (action == "lock" || action == "unlock") {
        locked_ = action == "lock";
        Changed();
        return action + " room";
    }
    if (action == "slow") {
        const std::optional<int64_t> seconds = Number(request, "seconds");
        // Zero is allowed and turns slow mode off. The limit is checked before the number is
        // narrowed to int.
        if (!seconds || *seconds > kMostSlowSeconds)
            return Failure{"slow mode takes a number of seconds from 0 to " + std::to_string(kMostSlowSeconds)};
        slowSeconds_ = int(*seconds);
        Changed();
        return "slow " + std::to_string(slowSeconds_);
    }
    if (action == "announce") {
        const std::string text = Field(request, "text", kMaxLineChars);
        if (text.empty()) return Failure{"an announcement needs some text"};
        Announce(request, text);
        return std::string("announce room");
    }
    if (action == "name") {
        const std::string name = Field(request, "name", kMaxShownChars);
        // An emptied field brings back the default name. Lines already announced keep the name
        // they were built with.
        hostName_ = name.empty() ? "host" : name;
        Changed();
        return "name " + hostName_;
    }
    if (action == "clear") {
        room_.ClearHistory();
        Changed();
        return std::string("clear history");
    }
    // A request without "do" ends here as well, since its action is empty.
    return Failure{"the host view has no such action"};
}
