// Listener: the listening socket wListen. It listens on every interface, IPv4 and IPv6 (IPv4
// alone where the system has no IPv6), or on the one address LocalAddress names; it accepts pending connections as non-blocking descriptors
// and hands each to its ConnectionRequest handler, which adopts it into a slot or refuses it by
// closing it.
//
// When accepting fails for lack of descriptors, or MayAccept says that too few are left, pending
// connections stay queued in the kernel; the listener pauses for the accept retry instead of
// spinning on them, then goes on.
//
// Listeners that share one socket (ListenWith) each take what they are woken first for. One that
// holds more than its share says so through GiveWay: it then leaves the pending connections to the
// others for kGiveWayPause at a time, and accepts them itself once it has given way for
// kGiveWayLimit and they still wait, so no connection waits on a listener that never comes.
//
// The socket is watched in the connections' epoll set when one is given (WatchWith), so that
// accepting is part of the same batch of socket events as serving (and what the batch leaves
// for its end runs once for both); otherwise by a notifier of its own. A socket shared with
// other listeners (ListenWith) stays in a set until it is taken out, even once this listener
// has closed its descriptor, so the set's owner calls LeaveAccepting before the set goes.
#pragma once

#include "net/socket_watcher.h"
#include "net/unique_fd.h"
#include "base/result.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class Listener : public QObject, private SocketWatcher::Client {
public:
    explicit Listener(QObject* parent = nullptr);
    ~Listener() override;

    int32_t LocalPort = 0;
    // One IPv4 or IPv6 address in text form to listen on alone; empty: every interface.
    std::string LocalAddress;
    // Starts listening on LocalPort; fails with the system's reason.
    Result<void> Listen();
    // Accepts from the socket that `bound` listens on, beside it: the connection loops take turns
    // at one bound socket. Fails with the system's reason.
    Result<void> ListenWith(const Listener& bound);
    // Watches the socket in `watcher`'s set from now on; before Listen or ListenWith.
    void WatchWith(SocketWatcher& watcher) { watcher_ = &watcher; }
    // Accepts nothing more here; the socket stays bound for those that ListenWith it.
    void LeaveAccepting();
    // The port actually listened on (LocalPort 0 picks a free one).
    uint16_t ListeningPort() const { return port_; }

    // Each accepted connection, with its peer's address as text.
    std::function<void(intptr_t requestID, std::string address)> ConnectionRequest;
    // Asked before each accept; false leaves the pending connections in the backlog for now.
    std::function<bool()> MayAccept;
    // Asked when connections wait; true leaves them to the other listeners of the socket for now.
    std::function<bool()> GiveWay;
    // Goes on accepting at once after a pause, when descriptors have been released.
    void ResumeAccepting();
    // Whether connections wait in the backlog to be accepted.
    [[nodiscard]] bool ConnectionsWaiting() const;

private:
    void OnSocketEvent(uint32_t) override { OnReadable(); }
    void OnReadable();
    void PauseAccepting();
    // Whether to leave the waiting connections to the others now; if so, it looks again later.
    bool GivesWay();
    // Whether connections wait in the backlog, whatever this listener does about them.
    bool Pending() const;
    // Watches the socket for connections, or stops.
    void SetAccepting(bool on);

    UniqueFd fd_;  // declared before the notifier, so closed after it has gone
    uint16_t port_ = 0;
    QSocketNotifier notifier_{QSocketNotifier::Read};
    SocketWatcher* watcher_ = nullptr;
    bool watched_ = false;  // in watcher_'s set
    QTimer retry_;
    QTimer giveWay_;
    std::chrono::steady_clock::time_point givingWaySince_{};  // the epoch: not giving way
};
