// SocketControl: one connection slot of the server, an element of the control array wServer.
//
// A slot adopts an accepted descriptor, gathers what the peer sends, and writes what the server
// queues, without ever blocking: a send writes what the system takes at once and queues the rest.
// It guards itself against peers that would hold it for ever: a request that has not arrived
// within kRequestDeadline closes the connection, and a backlog of queued sends past kOutputLimit,
// or queued output that makes no progress for kStallLimit, cuts it off as a slow reader. Input is
// kept up to kInputLimit characters; past that it is noted but dropped. The slot's socket is
// watched through the shared SocketWatcher, and the slot keeps BusySlots current.
//
// State numbers: 0 closed, 7 connected, 8 the peer has closed its side, 9 failed. Only 7 counts
// as a live connection for the pool.
//
// A slot never frees itself inside its own handlers: a waiter that its connection's end releases
// is resumed from the event loop, never from inside the call that ended the connection.
#pragma once

#include "server/socket_control/busy_slots.h"
#include "server/socket_control/lingering_close.h"
#include "server/socket_control/output_queue.h"
#include "server/socket_control/socket_events.h"
#include "server/socket_control/socket_watcher.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <string>
#include <string_view>

class SocketControl : public QObject, private SocketWatcher::Client {
public:
    static constexpr int16_t kStateClosed = 0;
    static constexpr int16_t kStateConnected = 7;
    static constexpr int16_t kStateClosing = 8;
    static constexpr int16_t kStateError = 9;

    static constexpr size_t kInputLimit = 32767;
    static constexpr size_t kOutputLimit = 1 << 20;
    static constexpr std::chrono::milliseconds kRequestDeadline{20000};
    static constexpr std::chrono::milliseconds kStallLimit{30000};

    // What a wait on this slot asks of its next completed send.
    enum class WaitMode { Idle, Close, Release };

    SocketControl(int16_t index, SocketEvents& events, SocketWatcher& watcher,
                  LingeringClose& lingering, BusySlots& busySlots, uint64_t& serialCounter,
                  QObject* parent);
    ~SocketControl() override;

    int16_t Index() const { return index_; }
    // Tells this connection apart from earlier and later ones on the same slot.
    uint64_t Serial() const { return serial_; }

    int16_t State() const;
    // Holds a descriptor: connected, or its peer has closed its side.
    bool Open() const { return fd_ >= 0; }
    void Accept(intptr_t requestID);
    void Close();
    void GetData(std::string& data) const { data = received_; }
    // What GetData would give, without a copy: the intake looks at it after every arrival.
    const std::string& Received() const { return received_; }
    const std::string& RemoteHostIP() const { return remoteHostIP_; }
    void SendData(std::string_view data);
    // Small sends leave at once instead of waiting to be joined with later ones (for streams).
    void SendAtOnce();

    bool InputOverflowed() const { return inputOverflowed_; }
    bool PeerClosed() const { return peerClosed_; }
    // The request has been taken: what arrives from now on is read and dropped, and the request
    // deadline no longer applies.
    void StopGathering();
    bool HasQueuedOutput() const { return !out_.Empty(); }

    // Bookkeeping for the waits: one waiter at a time, released when the connection ends.
    void ArmWait(WaitMode mode, std::coroutine_handle<> waiter);
    void SetWaitMode(WaitMode mode) { waitMode_ = mode; }
    WaitMode TakeWait(std::coroutine_handle<>& waiter);

private:
    void OnSocketEvent(uint32_t events) override;
    // Tells the watcher what this slot waits for now: input while the peer may still send,
    // writability while output is queued.
    void UpdateWatch();
    // Records in BusySlots whether this slot now holds a live connection.
    void StateChanged() { busySlots_.Set(index_, State() == kStateConnected); }
    void OnReadable();
    void OnWritable();
    void Fail();
    void ReleaseWaiterLater();
    void StopTimers();

    const int16_t index_;
    SocketEvents& events_;
    SocketWatcher& watcher_;
    LingeringClose& lingering_;
    BusySlots& busySlots_;
    uint64_t& serialCounter_;

    int fd_ = -1;
    bool watched_ = false;
    uint64_t serial_ = 0;
    bool failed_ = false;
    bool peerClosed_ = false;
    bool gathering_ = false;
    bool inputOverflowed_ = false;
    std::string received_;
    std::string remoteHostIP_;

    OutputQueue out_;

    WaitMode waitMode_ = WaitMode::Idle;
    std::coroutine_handle<> waiter_;

    QTimer requestDeadline_;
    QTimer stallDeadline_;
};
