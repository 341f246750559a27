// The host view and the join screen, filled into pages/host.html and pages/join.html. Every value
// is HTML-escaped where it enters the page; a line is shown with the room's own markup, which
// holds only escaped values. The sections the view's script refreshes are marked data-live.
#include "chat/host_room.h"

#include "chat/chat_room.h"
#include "chat/qr_svg.h"
#include "text/fill_template.h"
#include "text/html.h"

#include <ctime>

namespace {

// The local time of day of a UTC instant, as "HH:MM".
std::string ClockText(int64_t utcMs) {
    const std::time_t seconds = std::time_t(utcMs / 1000);
    std::tm local{};
    // A time that cannot be converted gives empty text, and the view then shows a blank.
    if (!localtime_r(&seconds, &local)) return {};
    char text[16];
    return std::strftime(text, sizeof text, "%H:%M", &local) ? std::string(text) : std::string();
}

// Only the value is quoted and escaped. The name goes in bare, so it must be a plain word, as the
// literals passed here are.
std::string Hidden(std::string_view name, std::string_view value) {
    return "<input type=hidden name=" + std::string(name) + " value=\"" + HtmlEscape(value) + "\">";
}

// A form of one button that asks host-do.html for `action` with `fields` (already made hidden).
std::string Button(std::string_view action, std::string_view label, const std::string& fields = {},
                   std::string_view kind = {}) {
    // A GET form replaces the query of its address with its own fields, so the action has to
    // travel as a hidden field. The fields, the class and the label go in as they are: callers
    // pass literals or what Hidden made.
    return "<form method=get action=\"host-do.html\">" + Hidden("do", action) + fields + "<button" +
           (kind.empty() ? std::string() : " class=" + std::string(kind)) + ">" + std::string(label) +
           "</button></form>";
}

}  // namespace

// The position of an address in this list is what join.html?at= carries, so JoinSection and
// JoinPage both take the list from here and depend on its order.
std::vector<std::string> HostRoom::JoinAddresses() const {
    // A configured public address stands alone; the machine's own addresses are then not asked
    // for.
    if (!options_.publicUrl.empty()) return {options_.publicUrl};
    std::vector<std::string> addresses = site_.RootAddresses(false);
    // This machine's own address is worth showing only when it is the only one.
    if (addresses.empty()) addresses = site_.RootAddresses(true);
    return addresses;
}

int HostRoom::PeopleIn() const {
    int count = 0;
    // Slots are numbered from 1, and one with an empty Address is free. With slots 1 and 3 taken
    // and 2 free, TopIndex is at least 3 but the count is 2.
    for (UserIndex i = 1; i <= room_.Users.TopIndex(); ++i)
        if (!room_.Users[i].Address.empty()) ++count;
    return count;
}

std::string HostRoom::JoinSection() {
    std::string html;
    const std::vector<std::string> addresses = JoinAddresses();
    for (size_t i = 0; i < addresses.size(); ++i) {
        // An address for which no code can be made is still listed, with its link and an empty
        // place for the code.
        const std::optional<std::string> code = QrSvg(addresses[i]);
        html += "<li><a class=address href=\"" + HtmlEscape(addresses[i]) + "\">" + HtmlEscape(addresses[i]) +
                "</a><div class=qr>" + code.value_or("") + "</div><a class=full href=\"join.html?at=" +
                std::to_string(i) + "\">Show full screen</a></li>";
    }
    if (html.empty()) return "<p>This machine has no address that others can open.</p>";
    return "<ul class=join>" + html + "</ul>";
}

std::string HostRoom::PeopleSection() {
    std::string rows;
    for (UserIndex i = 1; i <= room_.Users.TopIndex(); ++i) {
        const ChatUser& user = room_.Users[i];
        if (user.Address.empty()) continue;
        // Looked up with find, so that showing the page adds no entry to people_. Someone without
        // an entry gets a blank time and 0 lines. Both this and the mute go by the key's hash and
        // not by the slot, which another person may take later.
        const auto facts = people_.find(user.KeyHash);
        const bool muted = muted_.contains(user.KeyHash);
        // The order decides: a live stream counts as connected even if AwaySince is set, and
        // someone with neither is still entering.
        std::string state = room_.HasLiveStream(i) ? "connected"
                            : user.AwaySince                   ? "away"
                                                               : "entering";
        if (muted) state += ", muted";
        // Both fields go with each of the row's buttons, because Target compares the name with the
        // one now in the slot before anything is done.
        const std::string who = Hidden("who", std::to_string(i)) + Hidden("name", user.DisplayName);
        rows += "<tr><th scope=row>" + HtmlEscape(user.DisplayName) + "</th><td>" + HtmlEscape(user.Address) +
                "</td><td>" + (facts != people_.end() ? ClockText(facts->second.enteredUtcMs) : std::string()) +
                "</td><td>" + std::to_string(facts != people_.end() ? facts->second.lines : 0) + "</td><td>" + state +
                "</td><td class=actions>" + (muted ? Button("unmute", "Unmute", who) : Button("mute", "Mute", who)) +
                Button("remove", "Remove", who, "danger") +
                Button("remove-address", "Remove and ban the address", who, "danger") + "</td></tr>";
    }
    if (rows.empty()) return "<p>Nobody is in the room yet.</p>";
    return "<table><thead><tr><th scope=col>Name</th><th scope=col>Address</th><th scope=col>Entered</th>"
           "<th scope=col>Lines</th><th scope=col>State</th><th scope=col>Actions</th></tr></thead><tbody>" +
           rows + "</tbody></table>";
}

std::string HostRoom::BansSection() {
    std::string items;
    for (const Ban& ban : bans_) {
        // The value of an address ban is the address itself. That of the other kind is a key's
        // hash, which would tell the host nothing, so the name and address the person had when
        // removed are shown for it.
        const std::string what = ban.address ? "the address " + HtmlEscape(ban.value) + " (with " +
                                                   HtmlEscape(ban.name) + ")"
                                             : HtmlEscape(ban.name) + " (" + HtmlEscape(ban.from) + ")";
        // The button names the ban by its id, since positions in the list shift when bans end or
        // are lifted. The time shown is the wall-clock copy of the end; the ban itself is ended by
        // the steady clock.
        items += "<li>" + what + ", until " + ClockText(ban.untilUtcMs) + " " +
                 Button("lift", "Lift", Hidden("ban", std::to_string(ban.id))) + "</li>";
    }
    if (items.empty()) return "<p>Nobody is removed.</p>";
    return "<ul class=bans>" + items + "</ul>";
}

std::string HostRoom::LinesSection() {
    std::string items;
    // New lines are added at the back, so walking in reverse puts the latest first.
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
        // The poster and the address are plain text and are escaped here. The line's html is
        // finished markup from LineHtml; escaping it again would show its tags as text.
        items += "<li><span class=poster>" + HtmlEscape(line->poster) + "</span> <span class=from>" +
                 HtmlEscape(line->address) + "</span> <span class=said>" + line->html + "</span> " +
                 Button("delete", "Delete", Hidden("line", std::to_string(line->number)), "danger") + "</li>";
    }
    if (items.empty()) return "<p>No lines yet.</p>";
    return "<ol class=lines>" + items + "</ol>";
}

std::string HostRoom::RoomSection() {
    const std::string lock = locked_ ? "<p>The room is <strong>closed to newcomers</strong>.</p>" +
                                           Button("unlock", "Open the room to newcomers")
                                     : "<p>The room is open to newcomers.</p>" + Button("lock", "Close the room to newcomers");
    // The limits in this form only guide the browser. Act checks the number again, since a request
    // can be written without the form.
    const std::string slow =
        "<form method=get action=\"host-do.html\">" + Hidden("do", "slow") +
        "<label for=slow>Slow mode: one line per person every</label> <input id=slow name=seconds type=number min=0 "
        "max=" + std::to_string(kMostSlowSeconds) + " value=" + std::to_string(slowSeconds_) +
        "> seconds (0: off) <button>Set</button></form>";
    const std::string name = "<form method=get action=\"host-do.html\">" + Hidden("do", "name") +
                             "<label for=hostname>Announce as</label> <input id=hostname name=name maxlength=64 value=\"" +
                             HtmlEscape(hostName_) + "\"> <button>Set</button></form>";
    const std::string announce = "<form method=get action=\"host-do.html\">" + Hidden("do", "announce") +
                                 "<label for=announce>Announcement</label> <input id=announce name=text maxlength=500 "
                                 "required> <button>Announce</button></form>";
    const std::string clear = Button("clear", "Clear the history") +
                              "<p class=note>New streams then start empty; the transcript keeps what was said.</p>";
    return lock + slow + name + announce + clear;
}

std::string HostRoom::TranscriptSection() {
    std::string html;
    if (options_.stateDir.empty()) {
        html = "<p>The room keeps no transcript: it runs without <code>--state-dir</code>, and the lines live in "
               "memory only.</p>";
    } else {
        html = "<p>Download the transcript as <a href=\"host-export.html?format=text\" download>text</a>, "
               "<a href=\"host-export.html?format=html\" download>a page</a> or "
               "<a href=\"host-export.html?format=jsonl\" download>JSON lines</a>.</p>";
    }
    // Read once, so that the test, the number and the choice between "line" and "lines" agree.
    if (const uint64_t unstored = room_.UnstoredLines(); unstored > 0)
        html += "<p class=warning>" + std::to_string(unstored) + (unstored == 1 ? " line" : " lines") +
                " could not be stored in the transcript; the room went on in memory.</p>";
    return html;
}

std::string HostRoom::ViewPage() {
    const SharedText file = site_.ReadPage("host.html");
    const std::string count = std::to_string(PeopleIn());
    // The sections are temporaries that live until this whole return expression is done, so
    // FillTemplate can work on views of them. A null file is filled as empty text.
    return FillTemplate(file ? std::string_view(*file) : std::string_view(),
                        {{"%ROOM%", HtmlEscape(options_.roomName)},
                         {"%COUNT%", count},
                         {"%JOIN%", JoinSection()},
                         {"%ROOMCONTROLS%", RoomSection()},
                         {"%PEOPLE%", PeopleSection()},
                         {"%BANS%", BansSection()},
                         {"%LINES%", LinesSection()},
                         {"%TRANSCRIPT%", TranscriptSection()}});
}

std::string HostRoom::JoinPage(size_t at) {
    const std::vector<std::string> addresses = JoinAddresses();
    // An index past the end falls back to the last address: 5 among 2 addresses gives index 1. The
    // empty list is handled first, because size() - 1 would wrap round to a huge number there.
    const std::string address = addresses.empty() ? std::string() : addresses[std::min(at, addresses.size() - 1)];
    const SharedText file = site_.ReadPage("join.html");
    return FillTemplate(file ? std::string_view(*file) : std::string_view(),
                        {{"%ROOM%", HtmlEscape(options_.roomName)},
                         {"%ADDRESS%", HtmlEscape(address)},
                         {"%QR%", QrSvg(address).value_or("")},
                         {"%COUNT%", std::to_string(PeopleIn())}});
}
