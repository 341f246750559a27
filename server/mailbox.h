// Mailbox: work handed to one thread's event loop from any thread. Posting appends to a queue
// under a lock and, when the queue was empty, wakes the loop through an eventfd that the loop
// watches; the loop then runs everything queued by then, in the order it was posted, in one turn.
// The queue and its lock are the only state the threads share: whatever a piece of work needs
// travels inside it, so the happens-before of the lock is all the ordering there is.
//
// The mailbox belongs to the thread that builds it; Post may be called from any thread, also after
// Close, when the work is dropped.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Mailbox : public QObject {
public:
    explicit Mailbox(QObject* parent = nullptr);
    ~Mailbox() override;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Queues `work` to run on the mailbox's own thread; any thread.
    void Post(std::function<void()> work);
    // Runs nothing more: what is posted from now on is dropped. The owner's thread, before it ends.
    void Close();

private:
    void Drain();

    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;  // under mutex_
    bool woken_ = false;                        // under mutex_: the eventfd has been written
    bool closed_ = false;                       // under mutex_
    int eventFd_ = -1;
    std::vector<std::function<void()>> running_;  // the owner's thread only
    std::unique_ptr<QSocketNotifier> notifier_;
};
