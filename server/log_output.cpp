#include "server/log_output.h"

#include "net/would_block.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

LogOutput::LogOutput(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return;
    // Non-blocking already: another output of this process (a connection loop's) switched it.
    if (!(flags & O_NONBLOCK)) {
        if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
        originalFlags_ = flags;
    }
    writable_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Write, this);
    writable_->setEnabled(false);
    connect(writable_, &QSocketNotifier::activated, this, &LogOutput::Flush);
}

LogOutput::~LogOutput() {
    Flush();  // one last try; a reader that is gone loses the rest
    if (originalFlags_ >= 0) ::fcntl(fd_, F_SETFL, originalFlags_);
}

void LogOutput::Write(std::string_view line) {
    if (broken_) return;
    if (Pending() + line.size() > kBufferLimit) {
        ++lost_;
        return;
    }
    if (written_ > 0 && written_ == buffer_.size()) {
        buffer_.clear();
        written_ = 0;
    }
    buffer_.append(line);
    ScheduleFlush();
}

void LogOutput::ScheduleFlush() {
    if (flushQueued_ || (writable_ && writable_->isEnabled())) return;
    flushQueued_ = true;
    // Once per turn of the loop, so a burst of lines costs one write.
    if (defer_)
        defer_([this] { Flush(); });
    else
        QMetaObject::invokeMethod(this, [this] { Flush(); }, Qt::QueuedConnection);
}

size_t LogOutput::NextWrite() const {
    const size_t rest = buffer_.size() - written_;
    if (!lineAtomic_ || rest <= PIPE_BUF) return rest;
    // Whole lines, within what a pipe writes at once: no other thread's line can come between.
    const size_t end = std::string_view(buffer_).substr(written_, PIPE_BUF).rfind('\n');
    return end == std::string_view::npos ? PIPE_BUF : end + 1;
}

void LogOutput::Flush() {
    flushQueued_ = false;
    while (written_ < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + written_, NextWrite());
        if (n > 0) {
            written_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock() && writable_) {
            writable_->setEnabled(true);
            return;
        }
        // The reader is gone or the descriptor failed: nothing more can be written.
        broken_ = true;
        if (writable_) writable_->setEnabled(false);
        buffer_.clear();
        written_ = 0;
        return;
    }
    if (writable_) writable_->setEnabled(false);
    buffer_.clear();
    written_ = 0;
    if (lost_ > 0) {
        const std::string report = "framechat: " + std::to_string(lost_) +
                                   " log lines were dropped while the output was not being read\n";
        lost_ = 0;
        buffer_ = report;
        ScheduleFlush();
    }
}
