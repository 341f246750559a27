// RoomHosts: the names under which the room may be asked for. A page of another site can make
// its own name resolve to the room's address (DNS rebinding); the browser then takes the room for
// that site and lets the page read it, but still sends the page's name in Host. So a request
// whose Host names anything else than the room is refused, on every route, before it is served.
//
// The room's names: `localhost`, the machine's host name and that name under `.local` (as mDNS
// announces it), each name given with --host-name (behind a proxy, the name people open), and
// any address of the machine: those it had at start, and the address the connection itself
// reached, so an address the machine takes later is still its own. Names are compared without
// regard to ASCII case and a final dot. The port is not compared: a port forward or a proxy may
// put another one there, and it is the name that a rebinding page cannot choose. A request
// without Host (HTTP/1.0) is served, since a browser always sends one; one with two Host lines
// is refused as malformed.
//
// Limits: a name is at most 253 characters; longer Host values name nothing of the room's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class RoomHosts {
public:
    static constexpr size_t kLongestName = 253;

    enum class Verdict { Room, Foreign, Malformed };

    // `names`: the names given with --host-name, each valid (see ValidName); `addresses`: the
    // machine's, each in the one form of client_address.h.
    RoomHosts(std::string machineName, const std::vector<std::string>& names, const std::vector<std::string>& addresses);
    RoomHosts() = default;

    // The request's Host header lines judged; `localAddress` gives the address the connection
    // reached, asked only when the Host is an address not known already.
    Verdict Judge(std::string_view headers, const std::function<std::optional<std::string>()>& localAddress) const;
    // The names that are accepted, for the start line: "localhost, pc, pc.local".
    std::string NamesText() const;
    // A host name of letters, digits, hyphens and dots, or an IPv4 or IPv6 address.
    static bool ValidName(std::string_view name);

private:
    std::vector<std::string> names_;  // in the order they are told
    std::unordered_set<std::string> accepted_;
};
