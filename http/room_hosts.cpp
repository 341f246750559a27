/*
 * Builds the set of names and addresses the room answers to, then checks each request's Host
 * against it. The constructor brings every entry to one form through OneForm before storing it;
 * Judge strips port, brackets and final dot from the Host and brings the rest to the same form, so
 * a plain set lookup decides. Both sides must keep agreeing on that form, or valid names stop
 * matching.
 */
#include "http/room_hosts.h"

#include "http/client_address.h"
#include "http/request_headers.h"

#include <algorithm>

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

// The host of a Host value: without its port, and an IPv6 address without its brackets.
std::string_view WithoutPort(std::string_view host) {
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        // "[::1]:8080" has its bracket closed at 4 and gives "::1"; an unclosed bracket gives an
        // empty host, which Judge finds Foreign.
        return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    }
    const size_t colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

namespace {

std::string_view WithoutBrackets(std::string_view name) {
    return name.size() >= 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
}

// A name in the form it is compared in: an address in its one form, a name in lower case
// without a final dot.
std::string OneForm(std::string_view name) {
    if (const std::optional<std::string> address = CanonicalAddress(WithoutBrackets(name))) return *address;
    std::string lower = Lower(name);
    if (lower.ends_with('.')) lower.pop_back();
    return lower;
}

}  // namespace

RoomHosts::RoomHosts(std::string machineName, const std::vector<std::string>& names,
                     const std::vector<std::string>& addresses) {
    const auto add = [this](std::string_view given, bool told) {
        std::string name = OneForm(given);
        // A duplicate fails the insert and stops here, so names_ lists each name once, in the
        // order first given.
        if (name.empty() || !accepted_.insert(name).second) return;
        if (told) names_.push_back(std::move(name));
    };
    add("localhost", true);
    // A machine name that is an address is skipped, since ".local" makes sense only after a name:
    // "pc" also adds "pc.local", "pc.lan" adds only itself.
    if (ValidName(machineName) && !CanonicalAddress(WithoutBrackets(machineName))) {
        add(machineName, true);
        if (machineName.find('.') == std::string::npos) add(machineName + ".local", true);
    }
    for (const std::string& name : names) add(name, true);
    for (const std::string& address : addresses) add(address, false);
}

bool RoomHosts::ValidName(std::string_view name) {
    if (name.empty() || name.size() > kLongestName) return false;
    if (CanonicalAddress(WithoutBrackets(name))) return true;
    return std::all_of(name.begin(), name.end(), IsNameCharacter) && name.front() != '.' && name.front() != '-';
}

RoomHosts::Verdict RoomHosts::Judge(std::string_view headers,
                                    const std::function<std::optional<std::string>()>& localAddress) const {
    const std::vector<std::string_view> hosts = HeaderValues(headers, "Host");
    if (hosts.size() > 1) return Verdict::Malformed;
    // Only a missing or empty Host passes here; ":8080" becomes empty once its port is cut, and is
    // Foreign below.
    if (hosts.empty() || hosts.front().empty()) return Verdict::Room;
    std::string_view host = WithoutPort(hosts.front());
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > kLongestName) return Verdict::Foreign;
    if (const std::optional<std::string> address = CanonicalAddress(host)) {
        if (accepted_.contains(*address)) return Verdict::Room;
        const std::optional<std::string> reached = localAddress ? localAddress() : std::nullopt;
        // Compared as text, so localAddress must return the form CanonicalAddress gives; without
        // an answer the address is Foreign.
        return reached && *reached == *address ? Verdict::Room : Verdict::Foreign;
    }
    return accepted_.contains(Lower(host)) ? Verdict::Room : Verdict::Foreign;
}

std::string RoomHosts::NamesText() const {
    std::string text;
    for (const std::string& name : names_) text += (text.empty() ? "" : ", ") + name;
    return text;
}
