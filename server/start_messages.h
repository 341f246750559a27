// What the program tells the person who starts it, on standard error: how it runs (with its window
// or without, and why) and how to stop it; and, when its port cannot be used, a remedy that names
// a port that is free at that moment, never the one that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The line after the addresses to open. `windowed`: the window is shown; else `headlessGiven`
// says whether --headless asked for that, and `noWindow`, when not empty, why a display had no
// window (its program could not start); otherwise there was no display.
std::string RunningLine(bool windowed, bool headlessGiven, const std::string& noWindow = {});

// The port to suggest instead of `failed`: the first of 8080 to 8099 other than `failed` that
// `isFree` accepts, or 0 when none is.
uint16_t PortToSuggest(uint16_t failed, const std::function<bool(uint16_t)>& isFree);

// The one line for a port that cannot be used: the address (empty: every interface), the port,
// the system's reason, and the remedy: `suggestion` (0: none is free) or --port 0.
std::string CannotListenLine(const std::string& address, int port, const std::string& reason, uint16_t suggestion);

// Whether the server could listen on `address` (empty: every interface) and `port` now; the probe
// listens as the server would, then lets go.
[[nodiscard]] bool PortFreeNow(const std::string& address, uint16_t port);
