// The addresses at which people can open the room: one line for each usable address of this
// machine, IPv4 before IPv6 and loopback last, so the person who starts the server knows what to
// tell the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string> OpenAddressLines(uint16_t port);
