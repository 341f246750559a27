#include "net/lingering_close.h"

#include "net/failure_reason.h"
#include "net/would_block.h"
#include "base/trace.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

struct LingeringClose::Entry : SocketWatcher::Client {
    Entry(LingeringClose& owner) : owner(owner) {}
    void OnSocketEvent(uint32_t events) override {
        if (fd && !out.Empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) owner.OnWritable(*this);
        if (fd && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) owner.OnReadable(*this);
    }
    [[nodiscard]] bool Watch() { return owner.watcher_.Watch(fd.Get(), this, true, !out.Empty(), watched); }

    LingeringClose& owner;
    UniqueFd fd;
    bool watched = false;
    bool linger = true;  // after the reply: read and drop what the peer still sends
    std::string address;  // the peer, for a notice
    OutputQueue out;
    std::chrono::steady_clock::time_point deadline;
};

LingeringClose::LingeringClose(SocketWatcher& watcher, const SocketLimits& limits, const NoticeSink& notice,
                               QObject* parent)
    : QObject(parent), watcher_(watcher), limits_(limits), notice_(notice) {
    sweep_.setInterval(kLingerSweep);
    sweep_.setTimerType(Qt::CoarseTimer);
    connect(&sweep_, &QTimer::timeout, this, &LingeringClose::Sweep);
}

LingeringClose::~LingeringClose() = default;

LingeringClose::Entry& LingeringClose::FreeEntry() {
    if (!free_.empty()) {
        Entry* e = free_.back();
        free_.pop_back();
        return *e;
    }
    entries_.push_back(std::make_unique<Entry>(*this));
    return *entries_.back();
}

void LingeringClose::Take(UniqueFd fd, OutputQueue pending, bool watched, bool linger, std::string address) {
    Entry& e = FreeEntry();
    e.fd = std::move(fd);
    e.watched = watched;
    e.linger = linger;
    e.address = std::move(address);
    e.out = std::move(pending);
    ++active_;
    if (!e.Watch()) {
        FinishFailed(e, "epoll_ctl", errno);
        return;
    }
    if (e.out.Empty())
        ShutDownSending(e);
    else
        e.deadline = std::chrono::steady_clock::now() + limits_.stallLimit;
    if (!sweep_.isActive()) sweep_.start();
}

void LingeringClose::ShutDownSending(Entry& e) {
    // Tells the peer the reply is complete while still letting its last bytes in.
    ::shutdown(e.fd.Get(), SHUT_WR);
    e.deadline = std::chrono::steady_clock::now() + limits_.lingerLimit;
}

void LingeringClose::OnWritable(Entry& e) {
    const auto [result, progress, error] = e.out.WriteTo(e.fd.Get());
    switch (result) {
    case OutputQueue::Result::Failed:
        FinishFailed(e, "sendmsg", error);
        return;
    case OutputQueue::Result::Pending:
        if (progress) e.deadline = std::chrono::steady_clock::now() + limits_.stallLimit;
        return;
    case OutputQueue::Result::Drained:
        // Nothing unread can reset a connection whose peer sends nothing more: a plain close
        // lets the system deliver the rest.
        if (!e.linger) {
            Finish(e);
            return;
        }
        if (!e.Watch()) {
            FinishFailed(e, "epoll_ctl", errno);
            return;
        }
        ShutDownSending(e);
        return;
    }
}

void LingeringClose::OnReadable(Entry& e) {
    char sink[kReadChunk];
    for (int i = 0; i < kLingerReadsPerWakeUp; ++i) {
        ssize_t n = ::recv(e.fd.Get(), sink, sizeof sink, 0);
        if (n > 0) continue;
        if (n < 0 && WouldBlock()) return;
        if (n < 0)
            FinishFailed(e, "recv", errno);
        else
            Finish(e);  // the peer has closed too
        return;
    }
}

void LingeringClose::FinishFailed(Entry& e, const char* call, int error) {
    // What the peer did not take of its reply is lost with it.
    const std::string reason = FailureReason(call, error);
    Trace("A closing connection from ", e.address, " failed: ", reason, e.out.Empty() ? "" : "; its reply was cut");
    if (!e.out.Empty() && !PeerLeftAbruptly(error) && notice_)
        notice_("the connection from " + e.address + " failed before its reply was out: " + reason);
    Finish(e);
}

void LingeringClose::Finish(Entry& e) {
    e.fd.Reset();  // which also takes it out of the watcher
    e.watched = false;
    e.out.Clear();
    e.address.clear();
    free_.push_back(&e);
    if (--active_ == 0) sweep_.stop();
    if (DescriptorReleased) DescriptorReleased();
}

void LingeringClose::ShedIdle(size_t count) {
    // Oldest first is not tracked; any entry past its reply will do, since each has had its
    // reply delivered and only waits for the peer's end.
    for (auto& e : entries_) {
        if (count == 0) return;
        if (e->fd && e->out.Empty()) {
            Finish(*e);
            --count;
        }
    }
}

size_t LingeringClose::QueuedBytes() const {
    size_t bytes = 0;
    for (const auto& e : entries_)
        if (e->fd) bytes += e->out.Bytes();
    return bytes;
}

void LingeringClose::Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& e : entries_) {
        if (!e->fd || e->deadline > now) continue;
        // A reply still queued at its deadline made no progress for the stall limit.
        if (!e->out.Empty()) {
            Trace("A closing connection from ", e->address, " made no progress reading its reply; cut off");
            if (notice_) notice_(e->address + " made no progress reading its last reply; cut off as a slow reader");
        }
        Finish(*e);
    }
}
