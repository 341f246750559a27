/*
 * Carries closures from posting threads to the loop's thread: Post appends under the lock and
 * writes the eventfd once per batch, and the notifier then calls Drain, which takes the whole
 * batch and runs it unlocked.
 */
#include "server/mailbox.h"

#include <cstdint>
#include <cstdlib>
#include <sys/eventfd.h>
#include <unistd.h>

Mailbox::Mailbox(QObject* parent) : QObject(parent) {
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without its eventfd no thread could be woken: a server that cannot run its loops cannot run.
    if (eventFd_ < 0) std::abort();
    notifier_ = std::make_unique<QSocketNotifier>(eventFd_, QSocketNotifier::Read, this);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

Mailbox::~Mailbox() {
    // The notifier goes first, so it never watches a closed descriptor.
    notifier_.reset();
    if (eventFd_ >= 0) ::close(eventFd_);
}

void Mailbox::Post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(work));
        wake = !woken_;
        woken_ = true;
    }
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);
    }
}

void Mailbox::Close() {
    // Declared before the lock, so the dropped closures are destroyed after its release, and a
    // destructor that posts cannot deadlock.
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
}

void Mailbox::Drain() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(eventFd_, &count, sizeof count);
    {
        // A post landing between the read and this swap writes nothing, as woken_ is still true,
        // but the swap takes it along.
        std::lock_guard lock(mutex_);
        running_.swap(queue_);
        woken_ = false;
    }
    for (auto& work : running_) work();
    running_.clear();
}
