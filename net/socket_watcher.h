// SocketWatcher: one epoll set for every connection socket of the server, watched by the event
// loop through a single notifier. Qt's event dispatchers poll every registered descriptor on every
// turn of the loop, so with thousands of open message streams each turn would cost thousands of
// checks, and every notifier change wakes the loop; here a turn costs only the sockets that are
// ready, and changing what a socket waits for is one system call.
//
// Events are level-triggered and only hints: a client must do non-blocking I/O and may be told of
// a socket that has just been closed or changed by an earlier event of the same batch.
#pragma once

#include "net/unique_fd.h"
#include "base/result.h"

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

class SocketWatcher : public QObject {
public:
    class Client {
    public:
        virtual void OnSocketEvent(uint32_t events) = 0;

    protected:
        ~Client() = default;
    };

    // Events handled per turn of the event loop; more wait for the next turn.
    static constexpr int kBatch = 256;

    explicit SocketWatcher(QObject* parent = nullptr);
    ~SocketWatcher() override;

    // Fails, saying why, when the system would not give the watcher its epoll set.
    [[nodiscard]] const Result<void>& Ready() const { return ready_; }

    // Makes the watch on fd what is asked: reading, writing, both or none (not watched at all,
    // so that a socket whose peer has gone does not report its hang-up over and over).
    // `watched` is the caller's record of whether fd is in the set; a watched fd that changes
    // owner keeps its place and gets the new client. Closing a descriptor takes it out of the set.
    // False when the system refused the change; the caller's record is then left as it was.
    [[nodiscard]] bool Watch(int fd, Client* client, bool reading, bool writing, bool& watched);

    // Runs `work` at the end of this turn: right after the batch of socket events being handled,
    // or, outside one, from the event loop's next pass. Gathering work there costs no system call.
    void AtEndOfTurn(std::function<void()> work);
    // Whether a watched socket is ready now: events that the next turn will handle.
    [[nodiscard]] bool EventsWaiting() const;
    // While a batch of socket events is handled, its number (from 1, a new one each batch); 0
    // outside one. Everything a batch handles had begun to arrive before the batch began.
    [[nodiscard]] uint64_t Batch() const { return dispatching_ ? batch_ : 0; }

private:
    void Dispatch();

    UniqueFd epoll_;  // declared before the notifier, so closed after it has gone
    bool dispatching_ = false;
    uint64_t batch_ = 0;
    std::vector<std::function<void()>> endOfTurn_;
    Result<void> ready_;
    QSocketNotifier notifier_{QSocketNotifier::Read};
};
