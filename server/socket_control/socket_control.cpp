#include "server/socket_control/socket_control.h"

#include "server/trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// The peer's address as text; an IPv4 peer reached through the dual-stack listener is written as
// plain dotted IPv4.
std::string PeerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

template <class Expired>
void SetUpDeadline(QTimer& timer, std::chrono::milliseconds interval, Expired expired) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::CoarseTimer);
    timer.setInterval(interval);
    QObject::connect(&timer, &QTimer::timeout, &timer, expired);
}

}  // namespace

SocketControl::SocketControl(int16_t index, SocketEvents& events, SocketWatcher& watcher,
                             LingeringClose& lingering, BusySlots& busySlots,
                             uint64_t& serialCounter, QObject* parent)
    : QObject(parent), index_(index), events_(events), watcher_(watcher), lingering_(lingering),
      busySlots_(busySlots), serialCounter_(serialCounter) {
    SetUpDeadline(requestDeadline_, kRequestDeadline, [this] {
        Trace("Index ", index_, " sent no request in time; closing");
        Close();
    });
    SetUpDeadline(stallDeadline_, kStallLimit, [this] {
        Trace("Index ", index_, " reads too slowly; cut off");
        Fail();
    });
}

SocketControl::~SocketControl() {
    if (fd_ >= 0) ::close(fd_);
}

int16_t SocketControl::State() const {
    if (fd_ < 0) return failed_ ? kStateError : kStateClosed;
    return peerClosed_ ? kStateClosing : kStateConnected;
}

void SocketControl::Accept(intptr_t requestID) {
    if (fd_ >= 0) Close();
    fd_ = int(requestID);
    serial_ = ++serialCounter_;
    failed_ = false;
    peerClosed_ = false;
    gathering_ = true;
    inputOverflowed_ = false;
    received_.clear();
    remoteHostIP_ = PeerAddress(fd_);
    UpdateWatch();
    StateChanged();
    requestDeadline_.start();
}

void SocketControl::SendAtOnce() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SocketControl::UpdateWatch() {
    watcher_.Watch(fd_, this, fd_ >= 0 && !peerClosed_, fd_ >= 0 && !out_.Empty(), watched_);
}

void SocketControl::OnSocketEvent(uint32_t events) {
    // Events are hints; each handler checks what is still true.
    if (fd_ >= 0 && !peerClosed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) OnReadable();
    if (fd_ >= 0 && !out_.Empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) OnWritable();
}

void SocketControl::StopTimers() {
    requestDeadline_.stop();
    stallDeadline_.stop();
}

void SocketControl::Close() {
    failed_ = false;
    if (fd_ < 0) return;
    StopTimers();
    // The lingering close takes over the socket's place in the watcher as it is.
    lingering_.Take(fd_, std::move(out_), std::exchange(watched_, false));
    fd_ = -1;
    out_.Clear();
    StateChanged();
    ReleaseWaiterLater();
}

void SocketControl::Fail() {
    if (fd_ < 0) return;
    StopTimers();
    ::close(fd_);  // which also takes it out of the watcher
    watched_ = false;
    fd_ = -1;
    failed_ = true;
    out_.Clear();
    StateChanged();
    ReleaseWaiterLater();
}

void SocketControl::StopGathering() {
    gathering_ = false;
    requestDeadline_.stop();
    received_.clear();
    received_.shrink_to_fit();
}

void SocketControl::OnReadable() {
    char buffer[16384];
    bool arrived = false;
    // A bounded number of reads per wake-up, so one flooding peer cannot starve the others.
    for (int i = 0; i < 4; ++i) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (gathering_) {
                size_t room = kInputLimit - std::min(kInputLimit, received_.size());
                received_.append(buffer, std::min(room, size_t(n)));
                if (size_t(n) > room) inputOverflowed_ = true;
                arrived = true;
            }
            // A short read took everything there was; the watcher tells when more comes.
            if (size_t(n) < sizeof buffer) break;
            continue;
        }
        if (n == 0) {
            // The peer will send nothing more; a reply can still go out.
            peerClosed_ = true;
            UpdateWatch();
            StateChanged();
            arrived = gathering_;
            break;
        }
        if (WouldBlock()) break;
        Fail();
        return;
    }
    if (arrived) events_.wServer_DataArrival(index_, int64_t(received_.size()));
}

void SocketControl::SendData(std::string_view data) {
    if (fd_ < 0 || data.empty()) return;
    if (out_.Empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (!WouldBlock()) {
                Fail();
                return;
            }
            n = 0;
        }
        if (size_t(n) == data.size()) return;
        data.remove_prefix(size_t(n));
        out_.Append(data);
        UpdateWatch();
        stallDeadline_.start();
        return;
    }
    // A reply of any size may wait for its reader; a backlog of many sends past the limit means
    // the reader has stopped reading.
    out_.Append(data);
    if (out_.Bytes() > kOutputLimit) {
        Trace("Index ", index_, " has more than ", kOutputLimit, " bytes queued; cut off");
        Fail();
    }
}

void SocketControl::OnWritable() {
    bool progress = false;
    switch (out_.WriteTo(fd_, progress)) {
    case OutputQueue::Result::Failed:
        Fail();
        return;
    case OutputQueue::Result::Pending:
        if (progress) stallDeadline_.start();
        return;
    case OutputQueue::Result::Drained:
        break;
    }
    UpdateWatch();
    stallDeadline_.stop();
    // Last: the handler may resume a waiter that runs a whole route from here.
    events_.wServer_SendComplete(index_);
}

void SocketControl::ArmWait(WaitMode mode, std::coroutine_handle<> waiter) {
    waitMode_ = mode;
    waiter_ = waiter;
}

SocketControl::WaitMode SocketControl::TakeWait(std::coroutine_handle<>& waiter) {
    waiter = std::exchange(waiter_, {});
    return std::exchange(waitMode_, WaitMode::Idle);
}

void SocketControl::ReleaseWaiterLater() {
    waitMode_ = WaitMode::Idle;
    if (!waiter_) return;
    auto waiter = std::exchange(waiter_, {});
    QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}
