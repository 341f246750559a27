#include "server/log_output.h"

#include "net/would_block.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

LogOutput::LogOutput(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    forwardedFlush_.setSingleShot(true);
    forwardedFlush_.setInterval(kForwardedFlushDelay);
    connect(&forwardedFlush_, &QTimer::timeout, this, &LogOutput::Flush);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return;
    if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
    originalFlags_ = flags;
    writable_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Write, this);
    writable_->setEnabled(false);
    connect(writable_, &QSocketNotifier::activated, this, &LogOutput::Flush);
}

LogOutput::~LogOutput() {
    Flush();  // one last try; a reader that is gone loses the rest
    // Restored after the last flush, which could stall the exit on a full pipe if writes blocked
    // again.
    if (originalFlags_ >= 0) ::fcntl(fd_, F_SETFL, originalFlags_);
}

void LogOutput::Write(std::string_view line) {
    if (forward_) {
        forward_->WriteForwarded(line);
        return;
    }
    if (Append(line)) ScheduleFlush();
}

void LogOutput::Forward(LogOutput& target, std::function<void(std::function<void()>)> post) {
    forward_ = &target;
    std::lock_guard lock(target.mutex_);
    target.post_ = std::move(post);
}

void LogOutput::WriteForwarded(std::string_view line) {
    if (!Append(line)) return;
    std::function<void(std::function<void()>)> post;
    {
        std::lock_guard lock(mutex_);
        post = post_;
    }
    post([this] {
        if (!forwardedFlush_.isActive()) forwardedFlush_.start();
    });
}

bool LogOutput::Append(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    if (Pending() + line.size() > kBufferLimit) {
        ++lost_;
        return false;
    }
    if (written_ > 0 && written_ == buffer_.size()) {
        buffer_.clear();
        written_ = 0;
    }
    buffer_.append(line);
    // One flush asked for at a time, and none while the descriptor's notifier will say when.
    if (flushQueued_ || waitingWritable_) return false;
    flushQueued_ = true;
    return true;
}

void LogOutput::ScheduleFlush() {
    // Once per turn of the loop, so a burst of lines costs one write.
    if (defer_)
        defer_([this] { Flush(); });
    else
        QMetaObject::invokeMethod(this, [this] { Flush(); }, Qt::QueuedConnection);
}

void LogOutput::Flush() {
    // The descriptor is written outside the lock, so that a line from another thread never waits
    // for a write: only taking the buffer and putting back what the descriptor did not take are
    // under it.
    size_t from = 0;
    {
        std::lock_guard lock(mutex_);
        flushQueued_ = false;
        waitingWritable_ = false;
        if (broken_) return;
        outgoing_.swap(buffer_);
        from = written_;
        buffer_.clear();
        written_ = 0;
        inFlight_ = outgoing_.size() - from;
    }
    enum class Outcome { Written, Full, Failed } outcome = Outcome::Written;
    while (from < outgoing_.size()) {
        const ssize_t n = ::write(fd_, outgoing_.data() + from, outgoing_.size() - from);
        if (n > 0) {
            from += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        outcome = n < 0 && WouldBlock() && writable_ ? Outcome::Full : Outcome::Failed;
        break;
    }
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        inFlight_ = 0;
        switch (outcome) {
        case Outcome::Failed:
            // The reader is gone or the descriptor failed: nothing more can be written.
            broken_ = true;
            if (writable_) writable_->setEnabled(false);
            buffer_.clear();
            break;
        case Outcome::Full:
            // What the descriptor did not take goes before the lines that came meanwhile; its
            // notifier says when it takes more.
            buffer_.insert(0, outgoing_, from, std::string::npos);
            waitingWritable_ = true;
            writable_->setEnabled(true);
            break;
        case Outcome::Written:
            if (writable_) writable_->setEnabled(false);
            if (lost_ > 0) {
                buffer_.append("framechat: " + std::to_string(lost_) +
                               " log lines were dropped while the output was not being read\n");
                lost_ = 0;
            }
            // Lines that came meanwhile have asked for their flush; the report may need one.
            if (!buffer_.empty() && !flushQueued_) again = flushQueued_ = true;
            break;
        }
    }
    outgoing_.clear();  // its storage is the buffer's next time
    if (again) ScheduleFlush();
}
