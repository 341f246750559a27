// LingeringClose: the last moments of connections that the server has closed.
//
// Closing a socket that still has unread input makes the kernel reset the connection, which can
// destroy a reply before the browser has read it. So a closed connection is handed over here: what
// is still queued for it is written out, its sending side is shut down, and whatever the peer still
// sends is read and dropped until the peer closes too or kLingerLimit has passed; only then is the
// descriptor closed. The connection slot itself is free again the moment it hands the socket over.
#pragma once

#include "server/socket_control/output_queue.h"
#include "server/socket_control/socket_watcher.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

class LingeringClose : public QObject {
public:
    static constexpr std::chrono::milliseconds kLingerLimit{3000};

    explicit LingeringClose(SocketWatcher& watcher, QObject* parent = nullptr);
    ~LingeringClose() override;

    // Takes ownership of the descriptor and of the output still queued for it. `watched`: the
    // descriptor is in the watcher already, under its former owner.
    void Take(int fd, OutputQueue pending, bool watched);


private:
    struct Entry;
    Entry& FreeEntry();
    void OnReadable(Entry& e);
    void OnWritable(Entry& e);
    void ShutDownSending(Entry& e);
    void Finish(Entry& e);
    void Sweep();

    SocketWatcher& watcher_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> free_;
    size_t active_ = 0;
    QTimer sweep_;
};
