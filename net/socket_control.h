// SocketControl: one connection slot of the server, an element of the control array wServer.
//
// A slot adopts an accepted descriptor, gathers what the peer sends, and writes what the server
// queues, without ever blocking: a send writes what the system takes at once and queues the rest.
// It guards itself against peers that would hold it for ever: a request that has not arrived
// within the request deadline closes the connection, and a backlog of queued sends past the
// output limit, or queued output that makes no progress for the stall limit, cuts it off as a
// slow reader (SocketLimits). Input is kept up to kInputLimit characters; past that it is noted
// but dropped. A message stream gives up its descriptor the moment its peer has gone. The slot's
// socket is watched through the shared SocketWatcher, and the slot keeps BusySlots current.
//
// Phases, and the numbers State() gives the rest of the program for them:
//
//   Closed      0  no descriptor: never used, or closed by the server
//   Gathering   7  accepted; the request is arriving, under the request deadline
//   Serving     7  the request is taken; what still arrives is read and dropped
//   PeerClosed  8  the peer has closed its sending side; a reply may still go out to it
//   Failed      9  no descriptor: a read, write or watch failed, or a slow reader was cut off
//
// Whatever fails or cuts a connection off records why (WhyFailed): the system call and its errno
// (failure_reason.h), or the limit it passed. The trace gets every one; the notices every one but
// a peer that reset the connection, which is how browsers often leave.
//
// Every change of phase goes through MoveTo, which asserts that it is one of these:
//
//   from                    by                                          to
//   Closed, Failed          Accept (an open slot is closed first)       Gathering
//   Gathering               StopGathering: the request is taken         Serving
//   Gathering, Serving      the peer ends its side                      PeerClosed
//   Serving                 the peer of a stream ends its side          Closed
//   any open phase          Close, the request deadline                 Closed
//   any open phase          a failed call, a slow-reader cut            Failed
//   Failed                  Close                                       Closed
//
// A peer that ends its side while its request arrives is PeerClosed at once; the request gathered
// so far is still taken from there, and the phase stays.
// A close hands a socket that still has output queued or input coming to the lingering close
// (lingering_close.h), which finishes it; the slot itself is Closed at once and may take the next
// connection. Output waiting in the queue is not a phase: a reply may be queued while the
// request is still gathered and goes on going out after the peer has closed its side.
// Only Gathering and Serving count as a live connection for the pool.
//
// A slot never frees itself inside its own handlers: a waiter that its connection's end releases
// is resumed from the event loop, never from inside the call that ended the connection.
#pragma once

#include "net/output_queue.h"
#include "net/slot_shared.h"
#include "net/unique_fd.h"

#include <QBasicTimer>
#include <QObject>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class SocketState : int16_t { Closed = 0, Connected = 7, Closing = 8, Error = 9 };

class SocketControl : public QObject, private SocketWatcher::Client {
public:
    static constexpr size_t kInputLimit = kRequestInputLimit;

    // What a wait on this slot asks of its next completed send.
    enum class WaitMode { Idle, Close, Release };
    // Where the connection is in its life: the table at the top of this file.
    enum class Phase : uint8_t { Closed, Gathering, Serving, PeerClosed, Failed };
    // Whether the life cycle lets a slot go from one phase to the other.
    static bool MayMove(Phase from, Phase to);

    SocketControl(int16_t index, SlotShared& shared, QObject* parent);
    ~SocketControl() override;

    int16_t Index() const { return index_; }
    // Tells this connection apart from earlier and later ones on the same slot.
    uint64_t Serial() const { return serial_; }

    Phase CurrentPhase() const { return phase_; }
    SocketState State() const;
    // Holds a descriptor: connected, or its peer has closed its side.
    bool Open() const { return phase_ == Phase::Gathering || phase_ == Phase::Serving || phase_ == Phase::PeerClosed; }
    // Adopts the descriptor `requestID`, whose peer is at `address`.
    void Accept(intptr_t requestID, std::string address);
    // Reads what the peer has sent already, as the watcher would report it: on a local network a
    // request usually arrives with its connection, so it is served without another turn.
    void ReadWaiting();
    // Accept, then ReadWaiting, and only then watches the socket and starts its request deadline,
    // if it is still open: a one-shot page whose request came with its connection is served and
    // closed without ever entering the epoll set or the timers.
    void AcceptAndRead(intptr_t requestID, std::string address);
    void Close();
    // Everything received so far, without a copy: the intake looks at it after every arrival.
    const std::string& GetData() const { return received_; }
    const std::string& RemoteHostIP() const { return remoteHostIP_; }
    // The address of this machine that the connection reached; empty when closed.
    std::string LocalHostIP() const;
    // The connection speaks for a client at `address` (a proxy's request named it): it is logged
    // and counted as that client's from now on.
    void CountAs(std::string address);
    // Queues `head` followed by `body` (a header and its page, say) as one text, without joining
    // them: one gathering write takes what the system will, and the rest waits.
    void SendData(std::string_view head, std::string_view body = {});
    // Queues a piece of a shared text to go out at the end of this turn of the event loop, together
    // with everything else queued by then, in one gathering write: several posts in one turn cost
    // a stream one system call, and a line is held once however many streams queue it.
    void SendPiece(Piece piece);
    // The end of the turn: writes what SendPiece gathered.
    void WriteCorked();
    // Queues `pieces` (emptied) and writes everything queued now, in one gathering write, unless
    // earlier output still waits for the socket to become writable: then they go out behind it.
    // The room's fan-out, which has already gathered a turn's lines for this stream.
    void SendPiecesNow(std::vector<Piece>& pieces);
    // Small sends leave at once instead of waiting to be joined with later ones (for streams).
    void SendAtOnce();
    // The connection is a message stream: once its peer has gone nothing can reach it, so its
    // descriptor is given up at once instead of waiting for the next post. A peer that
    // acknowledges nothing for the stall limit counts as gone.
    void KeepAsStream();

    bool InputOverflowed() const { return inputOverflowed_; }
    // What ended a connection against the server's wish: a failed call, or a limit it passed.
    enum class Cause : uint8_t { None, Recv, Send, Watch, OutputLimit, NoProgress, Unacknowledged };
    // Why the connection failed or was cut off; empty until then, and again after the next Accept.
    std::string WhyFailed() const;
    // Connected and still waiting for its request: it has asked for nothing yet.
    bool AwaitingRequest() const { return phase_ == Phase::Gathering; }
    bool PeerClosed() const { return phase_ == Phase::PeerClosed; }
    // Takes the request: gives what was gathered, and from now on what arrives is read and
    // dropped, and the request deadline no longer applies. `whole`: the peer sends nothing after
    // what it sent, so once everything it sent has been read, closing needs no lingering.
    std::string StopGathering(bool whole = false);
    bool HasQueuedOutput() const { return !out_.Empty(); }

    // Bookkeeping for the waits: one waiter at a time, released when the connection ends.
    void ArmWait(WaitMode mode, std::coroutine_handle<> waiter);
    void SetWaitMode(WaitMode mode) { waitMode_ = mode; }
    WaitMode TakeWait(std::coroutine_handle<>& waiter);

private:
    // The peer may still send: the socket is read.
    bool Reading() const { return phase_ == Phase::Gathering || phase_ == Phase::Serving; }
    // The one place the phase changes; BusySlots follows it.
    void MoveTo(Phase next);
    void OnSocketEvent(uint32_t events) override;
    // Tells the watcher what this slot waits for now: input while the peer may still send,
    // writability while output is queued. When the system refuses, the connection is closed
    // (it could never be served) and false comes back.
    [[nodiscard]] bool UpdateWatch();
    void OnReadable();
    void OnWritable();
    // Writes what is queued; a send that has gone out whole completes.
    void WriteQueued();
    // Queues `piece`; past the output limit the reader is cut off, and false comes back.
    bool QueuePiece(Piece piece);
    // Output is queued and the socket, not the end of the turn, says when it goes on.
    bool WaitingForWritable() const { return !out_.Empty() && !corked_; }
    void PeerGone();
    // The system call `call` failed with `error`: the connection fails, for that reason.
    void FailOn(Cause call, int error);
    // Records why and gives the descriptor up: the slot is Failed.
    void EndFailed(Cause cause, int error);
    // The descriptor is no longer this slot's: the slot moves to `next` (Closed or Failed), the
    // counts follow, timers stop, waiters go.
    void Released(Phase next);
    void ReleaseWaiterLater();
    // Starts, or starts again, a deadline of `interval`; it fires once.
    void Start(QBasicTimer& deadline, std::chrono::milliseconds interval);
    void timerEvent(QTimerEvent* event) override;
    void StopTimers();
    void CutOff(Cause why);

    const int16_t index_;
    // Why the connection failed, in the room beside the index, so a slot stays as small as it was.
    Cause cause_ = Cause::None;
    int causeErrno_ = 0;  // for a failed call
    SlotShared& shared_;

    Phase phase_ = Phase::Closed;
    UniqueFd fd_;  // held exactly in the open phases
    uint64_t serial_ = 0;

    // Not phases: the watcher's record of this socket, which follows the phase and the queue.
    bool watched_ = false;
    bool watchDeferred_ = false;  // AcceptAndRead is reading: the watch waits for its end
    bool watchReading_ = false;  // what the watch was last set to
    bool watchWriting_ = false;
    // Not phases: facts about the connection, each true in several phases, set up by Accept.
    bool inputOverflowed_ = false;  // the request passed kInputLimit; the intake still asks after it is taken
    bool stream_ = false;           // an option the route chose: the descriptor goes with its peer
    bool requestWhole_ = false;     // what the peer sent ends with its request: a close needs no lingering
    bool inputDrained_ = false;     // the last read found nothing more waiting
    bool corked_ = false;           // in SlotShared::corked until the end of this turn
    std::string received_;
    std::string remoteHostIP_;

    OutputQueue out_;

    WaitMode waitMode_ = WaitMode::Idle;
    std::coroutine_handle<> waiter_;

    // Basic timers, not QTimers: a QTimer and its connection cost about 550 bytes, and a server
    // holding ten thousand streams has ten thousand slots.
    QBasicTimer requestDeadline_;
    QBasicTimer stallDeadline_;
};
