// LogOutput: a log stream (standard output or standard error) written without ever blocking the
// event loop. Lines are gathered in a buffer of at most kBufferLimit bytes and written when the
// loop comes round, or as soon as the descriptor can take them again. When nobody reads a pipe
// and the buffer is full, further lines are dropped and counted, and one line reports how many
// were lost once the buffer has drained. Pipes and sockets are switched to non-blocking writes;
// files and terminals are written as they are (the terminal's shell shares its descriptor).
//
// With several connection loops, only the room's thread's output writes the descriptor: a loop's
// output hands each line over to it (Forward), under its lock, so lines keep the order in which
// they were made, also across threads, and a line is always whole. The lock is never held while
// the descriptor is written, so a loop never waits for the room's thread to write. Forwarded lines
// are written kForwardedFlushDelay after the first of them, not at once: at full load the loops
// make a line every few microseconds, and each flush at once would wake the room's thread for a
// write of one line or two, taking a core's share from the loops for nothing.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class LogOutput : public QObject {
public:
    static constexpr size_t kBufferLimit = size_t(1) << 20;
    static constexpr std::chrono::milliseconds kForwardedFlushDelay{5};

    explicit LogOutput(int fd, QObject* parent = nullptr);
    ~LogOutput() override;

    // One whole line, its line end included.
    void Write(std::string_view line);
    // Writes what the descriptor takes now.
    void Flush();
    // What is still waiting to be written.
    size_t Pending() const { return buffer_.size() - written_ + inFlight_; }
    // How a flush is put off to the end of the turn; by default, to the loop's next pass.
    using Deferral = std::function<void(std::function<void()>)>;
    void SetDeferral(Deferral defer) { defer_ = std::move(defer); }
    // Every line goes to `target`, which belongs to another thread, instead of this descriptor;
    // `post` runs work on the target's thread.
    void Forward(LogOutput& target, std::function<void(std::function<void()>)> post);

private:
    void ScheduleFlush();
    // A line from another thread's output; any thread.
    void WriteForwarded(std::string_view line);
    // Adds the line under the lock; whether a flush must be asked for.
    bool Append(std::string_view line);

    const int fd_;
    int originalFlags_ = -1;  // restored on exit when non-blocking writes were switched on
    std::string buffer_;
    size_t written_ = 0;
    std::string outgoing_;  // what a flush is writing, taken from the buffer; this output's own thread
    size_t inFlight_ = 0;   // of it, what is not written yet
    size_t lost_ = 0;
    bool flushQueued_ = false;
    bool broken_ = false;
    bool waitingWritable_ = false;  // the descriptor was full: its notifier says when it goes on
    std::mutex mutex_;  // guards the buffer and its counts, which forwarded lines reach from other threads
    LogOutput* forward_ = nullptr;
    std::function<void(std::function<void()>)> post_;  // set on a target: how other threads ask it to flush
    QSocketNotifier* writable_ = nullptr;
    QTimer forwardedFlush_;  // the target's: the flush that forwarded lines asked for
    Deferral defer_;
};
