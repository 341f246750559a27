/*
 * Opens the listening socket and accepts connections as the event loop reports them. Listen opens
 * the socket and enables the notifier; OnReadable then passes each accepted descriptor, with its
 * peer's address, to ConnectionRequest, which must take it over, or closes it when no handler is
 * set. When MayAccept refuses, or descriptors or memory run out, accepting pauses until the retry
 * timer enables the notifier again.
 */
#include "server/socket_control/listener.h"

#include "server/socket_control/peer_address.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int OpenListeningSocket(int32_t port, std::string& error, uint16_t& boundPort) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    // A system without IPv6 still gets a listener, for IPv4 alone; v6 remembers which address
    // layout to fill in and read back.
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(uint16_t(port));
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(uint16_t(port));
        length = sizeof *a;
    }
    // Tested before bind because the casts above cut the number to 16 bits: 70000 would have
    // become 4464.
    if (port < 0 || port > 65535) {
        error = "not a port number";
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
               ::listen(fd, Listener::kBacklog) != 0) {
        error = std::strerror(errno);
    } else {
        // bind may have been given port 0, so the port in use is read back from the socket.
        length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

Listener::Listener(QObject* parent) : QObject(parent) {
    connect(&notifier_, &QSocketNotifier::activated, this, &Listener::OnReadable);
    retry_.setSingleShot(true);
    retry_.setInterval(std::chrono::milliseconds(100));
    connect(&retry_, &QTimer::timeout, this, [this] { notifier_.setEnabled(true); });
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

bool Listener::Listen() {
    fd_ = OpenListeningSocket(LocalPort, error_, port_);
    if (fd_ < 0) return false;
    notifier_.setSocket(fd_);
    notifier_.setEnabled(true);
    return true;
}

void Listener::PauseAccepting() {
    notifier_.setEnabled(false);
    retry_.start();
}

void Listener::OnReadable() {
    // Connections left after a full burst keep the socket readable, so the notifier fires again
    // and other events get their turn between.
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (MayAccept && !MayAccept()) {
            PauseAccepting();
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (ConnectionRequest)
                ConnectionRequest(fd, AddressText(peer));
            else
                ::close(fd);
            continue;
        }
        // The connection stays pending after these errors, so an enabled notifier would fire again
        // at once and keep the loop busy.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
        return;  // EAGAIN: nothing more pending; anything else concerns that one connection
    }
}
