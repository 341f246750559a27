/*
 * Hands socket readiness from one epoll set to the clients that asked for it. Watch stores the
 * client's pointer in the kernel's entry; when the notifier fires, Dispatch takes a batch, calls
 * each client through that pointer, then runs the work gathered by AtEndOfTurn. A client must
 * therefore outlive its watch and the batch being handled.
 */
#include "net/socket_watcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

SocketWatcher::SocketWatcher(QObject* parent) : QObject(parent) {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        ready_ = Failure{std::string("cannot create the set of watched sockets: ") + std::strerror(errno)};
        return;
    }
    notifier_.setSocket(epoll_.Get());
    connect(&notifier_, &QSocketNotifier::activated, this, &SocketWatcher::Dispatch);
    notifier_.setEnabled(true);
}

SocketWatcher::~SocketWatcher() = default;

bool SocketWatcher::Watch(int fd, Client* client, bool reading, bool writing, bool& watched) {
    epoll_event event{};
    event.events = (reading ? EPOLLIN : 0u) | (writing ? EPOLLOUT : 0u);
    event.data.ptr = client;
    if (event.events == 0) {
        // A descriptor that is not in the set needs no system call, so asking for nothing twice
        // succeeds both times.
        if (watched && ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, &event) != 0) return false;
        watched = false;
        return true;
    }
    if (::epoll_ctl(epoll_.Get(), watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watched = true;
    return true;
}

void SocketWatcher::AtEndOfTurn(std::function<void()> work) {
    if (dispatching_)
        endOfTurn_.push_back(std::move(work));
    else
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

bool SocketWatcher::EventsWaiting() const {
    // Level-triggered: asking takes nothing away from the next turn's batch.
    epoll_event event{};
    return epoll_ && ::epoll_wait(epoll_.Get(), &event, 1, 0) > 0;
}

void SocketWatcher::Dispatch() {
    epoll_event events[kBatch];
    // The zero timeout never blocks the loop; sockets past kBatch stay ready for the next turn. A
    // failed wait gives -1, so no client is called, but gathered work still runs.
    const int n = ::epoll_wait(epoll_.Get(), events, kBatch, 0);
    dispatching_ = true;
    ++batch_;
    for (int i = 0; i < n; ++i) static_cast<Client*>(events[i].data.ptr)->OnSocketEvent(events[i].events);
    dispatching_ = false;
    // What the batch left for its end may leave more for the end, which then runs next pass.
    std::vector<std::function<void()>> work;
    work.swap(endOfTurn_);
    for (auto& w : work) w();
}
