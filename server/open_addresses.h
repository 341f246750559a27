// The addresses at which people can open the room: one line for each usable address of this
// machine, IPv4 before IPv6 and loopback last, so the person who starts the server knows what to
// tell the others. A server that listens on one address names that one only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `listening`: the one address listened on, or empty for every interface.
std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port);
