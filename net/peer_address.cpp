/*
 * Both descriptor lookups fill a zeroed sockaddr_storage from the kernel and pass it to
 * AddressText, which picks the text form by address family; a failed lookup and a family other
 * than IPv4 or IPv6 both give empty text.
 */
#include "net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Dotted text by hand: the C library's formats it through printf, which cost more than the rest
// of accepting a connection.
std::string Dotted(const unsigned char* bytes) {
    std::string text;
    text.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        const unsigned value = bytes[i];
        if (value >= 100) text += char('0' + value / 100);
        // Tests the whole value, not the digit, so an inner zero is kept: 105 gives '1', then 10 %
        // 10 = '0', then '5', while 7 gives '7' alone.
        if (value >= 10) text += char('0' + value / 10 % 10);
        text += char('0' + value % 10);
    }
    return text;
}

}  // namespace

std::string AddressText(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        return Dotted(reinterpret_cast<const unsigned char*>(&a->sin_addr));
    }
    if (ss.ss_family != AF_INET6) return {};
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // The last four of the 16 bytes hold the IPv4 address in network order, as Dotted expects.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return Dotted(&a->sin6_addr.s6_addr[12]);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return text;
}

std::string LocalAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return AddressText(ss);
}

std::string PeerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return AddressText(ss);
}
