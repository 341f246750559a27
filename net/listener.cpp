#include "net/listener.h"

#include "net/failure_reason.h"
#include "net/peer_address.h"
#include "net/socket_limits.h"
#include "net/unique_fd.h"
#include "net/would_block.h"
#include "base/trace.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Where to listen: the one address given, or every interface. Every interface is one IPv6 socket
// that takes IPv4 too, or an IPv4 socket where the system has no IPv6.
struct BindTarget {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool v6 = false;
    bool v6Only = false;
};

// Where `text` (empty: every interface) and `port` are; nullopt when `text` is neither IPv4 nor
// IPv6 address text.
std::optional<BindTarget> TargetFor(const std::string& text, uint16_t port, bool haveV6) {
    BindTarget target;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&target.address);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&target.address);
    if (text.empty()) {
        target.v6 = haveV6;
        if (haveV6)
            a6->sin6_addr = in6addr_any;
        else
            a4->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
        target.v6 = false;
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
        target.v6 = true;
        // One IPv6 address means that address alone; a mapped IPv4 address needs IPv4 let in.
        target.v6Only = !IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
    } else {
        return std::nullopt;
    }
    if (target.v6) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        target.length = sizeof *a6;
    } else {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        target.length = sizeof *a4;
    }
    return target;
}

// A socket listening where it was asked to.
struct ListeningSocket {
    UniqueFd fd;
    uint16_t port = 0;  // the one bound, which port 0 leaves to the system
};

Result<ListeningSocket> OpenListeningSocket(const std::string& localAddress, int32_t port) {
    if (port < 0 || port > std::numeric_limits<uint16_t>::max()) return Failure{"not a port number"};
    UniqueFd fd;
    if (localAddress.empty()) fd.Reset(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const std::optional<BindTarget> where = TargetFor(localAddress, uint16_t(port), fd.Valid());
    if (!where) return Failure{"not an IPv4 or IPv6 address: " + localAddress};
    BindTarget target = *where;
    if (!fd) fd.Reset(::socket(target.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Failure{std::string(std::strerror(errno))};
    int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (target.v6) {
        const int v6Only = target.v6Only ? 1 : 0;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    }
    sockaddr_storage& address = target.address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), target.length) != 0 ||
        ::listen(fd.Get(), kListenBacklog) != 0) {
        return Failure{std::string(std::strerror(errno))};
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t bound = ntohs(target.v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ListeningSocket{std::move(fd), bound};
}

}  // namespace

Listener::Listener(QObject* parent) : QObject(parent) {
    connect(&notifier_, &QSocketNotifier::activated, this, &Listener::OnReadable);
    retry_.setSingleShot(true);
    retry_.setInterval(kAcceptRetry);
    connect(&retry_, &QTimer::timeout, this, [this] { SetAccepting(true); });
    giveWay_.setSingleShot(true);
    giveWay_.setTimerType(Qt::PreciseTimer);
    giveWay_.setInterval(kGiveWayPause);
    connect(&giveWay_, &QTimer::timeout, this, [this] {
        if (!Pending()) givingWaySince_ = {};  // the others took them
        if (!retry_.isActive()) SetAccepting(true);
    });
}

void Listener::SetAccepting(bool on) {
    if (!on) {
        if (watcher_) (void)watcher_->Watch(fd_.Get(), this, false, false, watched_);
        notifier_.setEnabled(false);
        return;
    }
    if (watcher_ && watcher_->Watch(fd_.Get(), this, true, false, watched_)) return;
    // Without a set, or when the set refused it: a notifier of its own.
    if (watcher_) Trace("the listening socket cannot join the epoll set: ", std::strerror(errno));
    if (notifier_.socket() != fd_.Get()) notifier_.setSocket(fd_.Get());
    notifier_.setEnabled(true);
}

void Listener::LeaveAccepting() {
    retry_.stop();
    giveWay_.stop();
    if (fd_) SetAccepting(false);
}

Listener::~Listener() = default;

Result<void> Listener::Listen() {
    Result<ListeningSocket> opened = OpenListeningSocket(LocalAddress, LocalPort);
    if (!opened) return Failure{opened.Error()};
    fd_ = std::move(opened->fd);
    port_ = opened->port;
    SetAccepting(true);
    return {};
}

Result<void> Listener::ListenWith(const Listener& bound) {
    fd_.Reset(::fcntl(bound.fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_) return Failure{std::string(std::strerror(errno))};
    port_ = bound.port_;
    SetAccepting(true);
    return {};
}

void Listener::ResumeAccepting() {
    if (!fd_ || !retry_.isActive()) return;
    retry_.stop();
    SetAccepting(true);
}

bool Listener::ConnectionsWaiting() const {
    // While paused, the backlog waits for descriptors; while giving way, for the other listeners.
    return !retry_.isActive() && !giveWay_.isActive() && Pending();
}

bool Listener::Pending() const {
    if (!fd_) return false;
    pollfd pending{fd_.Get(), POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0;
}

void Listener::PauseAccepting() {
    SetAccepting(false);
    retry_.start();
}

bool Listener::GivesWay() {
    if (!GiveWay || !GiveWay()) {
        givingWaySince_ = {};
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (givingWaySince_ == std::chrono::steady_clock::time_point{}) {
        givingWaySince_ = now;
    } else if (now - givingWaySince_ >= kGiveWayLimit) {
        givingWaySince_ = {};  // no one else took them: this one does
        return false;
    }
    SetAccepting(false);
    giveWay_.start();
    return true;
}

void Listener::OnReadable() {
    if (GivesWay()) return;
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (MayAccept && !MayAccept()) {
            PauseAccepting();
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd accepted(::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (accepted) {
            // The handler adopts the descriptor or closes it; without one it is closed here.
            if (ConnectionRequest) ConnectionRequest(accepted.Release(), AddressText(peer));
            continue;
        }
        if (WouldBlock()) return;  // nothing more pending
        const int error = errno;
        Trace("A connection could not be accepted: ", FailureReason("accept4", error));
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) PauseAccepting();
        return;  // anything else concerns that one connection
    }
}
