/*
 * Composes the start-up lines and looks for a port to offer when the wanted one fails.
 * PortToSuggest leaves the test of each port to its caller's isFree, for which PortFreeNow has the
 * fitting check; its result goes into CannotListenLine, where 0 means that no port is named.
 */
#include "server/start_messages.h"

#include "net/listener.h"

namespace {

constexpr uint16_t kFirstSuggestion = 8080;
constexpr uint16_t kLastSuggestion = 8099;
// Ports below this one need administrator rights or the capability to bind them.
constexpr int kFirstUnprivilegedPort = 1024;

}  // namespace

std::string RunningLine(bool windowed, bool headlessGiven, const std::string& noWindow) {
    if (windowed) return "framechat: running with its window; close the window or press Ctrl+C to stop";
    // An explicit --headless outranks a window that could not start.
    const std::string why = headlessGiven      ? "--headless"
                            : !noWindow.empty() ? noWindow
                                                : "no display: DISPLAY and WAYLAND_DISPLAY are unset";
    return "framechat: running without a window (" + why + "); press Ctrl+C to stop";
}

uint16_t PortToSuggest(uint16_t failed, const std::function<bool(uint16_t)>& isFree) {
    for (uint16_t port = kFirstSuggestion; port <= kLastSuggestion; ++port)
        if (port != failed && isFree(port)) return port;
    return 0;
}

std::string CannotListenLine(const std::string& address, int port, const std::string& reason, uint16_t suggestion) {
    const std::string where = address.empty() ? "" : " address " + address;
    const std::string remedy = suggestion != 0 ? "--port " + std::to_string(suggestion) +
                                                     " is free now, or --port 0 lets the system pick one"
                                               : "--port 0 lets the system pick a free one";
    // Port 80 gets this hint; 1024 does not, nor does 0, which names no fixed port.
    const std::string rights = port > 0 && port < kFirstUnprivilegedPort ? " (ports below 1024 need administrator rights)" : "";
    return "framechat: cannot listen on" + where + " port " + std::to_string(port) + ": " + reason +
           ". Choose another port: " + remedy + rights + (address.empty() ? "" : ", or an address of this machine") +
           ".";
}

// The answer holds only for the moment: another process can take the port before the server is
// started on it.
bool PortFreeNow(const std::string& address, uint16_t port) {
    Listener probe;
    probe.LocalAddress = address;
    probe.LocalPort = port;
    return probe.Listen().Ok();
}
