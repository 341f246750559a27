// The addresses at which people can open the room: one line for each usable address of this
// machine, IPv4 before IPv6 and loopback last, so the person who starts the server knows what to
// tell the others. A server that listens on one address names that one only.
#pragma once

#include <QHostAddress>

#include <cstdint>
#include <string>
#include <vector>

// `listening`: the one address listened on, or empty for every interface.
std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port);
// The same addresses as root pages ("http://192.168.1.20:8080/"), in the same order; `loopback`
// keeps this machine's own addresses in.
std::vector<std::string> OpenAddresses(const std::string& listening, uint16_t port, bool loopback = true);

// The room's root page at `address`: IPv6 in brackets, and no port when it is 80.
std::string RootAddress(const QHostAddress& address, uint16_t port);
// The root page the browser on this machine opens: the one address listened on, or loopback when
// that is every interface (an unspecified address stands for every interface of its family).
std::string LocalRootAddress(const std::string& listening, uint16_t port);
