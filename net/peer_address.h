// The peer's address as the server logs and compares it: an IPv4 peer as dotted text (also when
// it reached the dual-stack listener as an IPv4-mapped IPv6 address), an IPv6 peer in its usual
// text form; empty text when there is none.
#pragma once

#include <string>
#include <sys/socket.h>

[[nodiscard]] std::string AddressText(const sockaddr_storage& address);
// Asks the system; for descriptors that were not accepted with their address.
[[nodiscard]] std::string PeerAddress(int fd);
// The address of this machine that the connection reached.
[[nodiscard]] std::string LocalAddress(int fd);
