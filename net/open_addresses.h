// The addresses at which people can open the room: one line for each usable address of this
// machine, IPv4 before IPv6 and loopback last, so the person who starts the server knows what to
// tell the others. Only an address the server really listens on is named: one address listened
// on names that one alone (127.0.0.1 is not ::1), 0.0.0.0 the IPv4 addresses and :: the IPv6
// ones, which is how the listener binds them.
#pragma once

#include <QHostAddress>

#include <cstdint>
#include <string>
#include <vector>

// `listening`: the one address listened on, or empty for every interface.
std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port);
// The same for a machine with the addresses `machine`.
std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port,
                                          const std::vector<QHostAddress>& machine);
// The same addresses as root pages ("http://192.168.1.20:8080/"), in the same order; `loopback`
// keeps this machine's own addresses in.
std::vector<std::string> OpenAddresses(const std::string& listening, uint16_t port, bool loopback = true);

// The room's root page at `address`: IPv6 in brackets, and no port when it is 80.
std::string RootAddress(const QHostAddress& address, uint16_t port);
// The root page the browser on this machine opens: the one address listened on, or loopback when
// that is every interface (an unspecified address stands for every interface of its family).
std::string LocalRootAddress(const std::string& listening, uint16_t port);
