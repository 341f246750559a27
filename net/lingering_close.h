// LingeringClose: the last moments of connections that the server has closed.
//
// Closing a socket that still has unread input makes the kernel reset the connection, which can
// destroy a reply before the browser has read it. So a closed connection is handed over here: what
// is still queued for it is written out, its sending side is shut down, and whatever the peer still
// sends is read and dropped until the peer closes too or the linger limit has passed; only then is
// the descriptor closed. A reply still queued is delivered whole, however long it takes, as long
// as its reader makes progress: one that stalls for the stall limit is cut off, as in a slot. The
// connection slot itself is free again the moment it hands the socket over. A connection that
// fails here is traced with its reason (failure_reason.h); one whose reply is cut off stalled is
// also a notice, since a reply was lost.
#pragma once

#include "net/output_queue.h"
#include "net/socket_limits.h"
#include "net/socket_watcher.h"
#include "net/unique_fd.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LingeringClose : public QObject {
public:
    LingeringClose(SocketWatcher& watcher, const SocketLimits& limits, const NoticeSink& notice,
                   QObject* parent = nullptr);
    ~LingeringClose() override;

    // Takes ownership of the descriptor and of the output still queued for it. `watched`: the
    // descriptor is in the watcher already, under its former owner. `linger`: after the reply,
    // read and drop what the peer still sends; false when it sends nothing more, so the
    // descriptor is closed as soon as the reply has gone out.
    void Take(UniqueFd fd, OutputQueue pending, bool watched, bool linger = true, std::string address = {});
    // Closes up to `count` connections whose replies have gone out and that only wait for their
    // peer's end: descriptors are running out, and those have nothing left to lose.
    void ShedIdle(size_t count);
    // Told whenever a descriptor held here is closed.
    std::function<void()> DescriptorReleased;
    // Descriptors held here now; any thread may ask.
    size_t Active() const { return active_.load(std::memory_order_relaxed); }
    // Bytes still queued for readers here.
    size_t QueuedBytes() const;


private:
    struct Entry;
    Entry& FreeEntry();
    void OnReadable(Entry& e);
    void OnWritable(Entry& e);
    void ShutDownSending(Entry& e);
    void Finish(Entry& e);
    // Finishes `e` because `call` failed with `error`.
    void FinishFailed(Entry& e, const char* call, int error);
    void Sweep();

    SocketWatcher& watcher_;
    const SocketLimits& limits_;
    const NoticeSink& notice_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> free_;
    QTimer sweep_;
    // Read from other threads, which add up every loop's descriptors: on a cache line of its own.
    alignas(64) std::atomic<size_t> active_{0};
};
