#include "net/socket_control.h"

#include "net/failure_reason.h"
#include "net/peer_address.h"
#include "net/would_block.h"
#include "base/trace.h"

#include <QTimerEvent>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

SocketControl::SocketControl(int16_t index, SlotShared& shared, QObject* parent)
    : QObject(parent), index_(index), shared_(shared) {}

SocketControl::~SocketControl() = default;

SocketState SocketControl::State() const {
    switch (phase_) {
    case Phase::Gathering:
    case Phase::Serving: return SocketState::Connected;
    case Phase::PeerClosed: return SocketState::Closing;
    case Phase::Failed: return SocketState::Error;
    case Phase::Closed: break;
    }
    return SocketState::Closed;
}

bool SocketControl::MayMove(Phase from, Phase to) {
    const bool open = from == Phase::Gathering || from == Phase::Serving || from == Phase::PeerClosed;
    switch (to) {
    case Phase::Gathering: return !open;  // a new connection, on a slot that holds none
    case Phase::Serving: return from == Phase::Gathering;  // one request per connection
    case Phase::PeerClosed: return from == Phase::Gathering || from == Phase::Serving;
    case Phase::Closed: return from != Phase::Closed;
    case Phase::Failed: return open;  // only what holds a descriptor can fail
    }
    return false;
}

void SocketControl::MoveTo(Phase next) {
    // Only this file moves the phase, and only along the table; no peer can make it do otherwise.
    assert(MayMove(phase_, next) && "a slot left its life cycle");
    if ((phase_ == Phase::Gathering) != (next == Phase::Gathering))
        shared_.Gathering(remoteHostIP_, next == Phase::Gathering, SlotRef::Of(*this));  // the share of a proxy's own address
    phase_ = next;
    assert(Open() == fd_.Valid() && "a slot's descriptor does not match its phase");
    // Records in BusySlots whether this slot now holds a live connection.
    shared_.busySlots.Set(index_, State() == SocketState::Connected);
}

void SocketControl::Accept(intptr_t requestID, std::string address) {
    if (Open()) Close();
    fd_.Reset(int(requestID));
    serial_ = ++shared_.serialCounter;
    inputOverflowed_ = false;
    stream_ = false;
    requestWhole_ = false;
    inputDrained_ = false;
    received_.clear();
    cause_ = Cause::None;
    causeErrno_ = 0;
    remoteHostIP_ = std::move(address);
    shared_.Opened(remoteHostIP_);
    MoveTo(Phase::Gathering);
    // Said only once the connection is counted and has its place in the accept order: another
    // loop may accept the next one the moment this line is out, and must find this one older.
    Trace("Index ", index_, " accepted a connection from ", remoteHostIP_);
    if (watchDeferred_) return;
    if (UpdateWatch()) Start(requestDeadline_, shared_.limits.requestDeadline);
}

void SocketControl::AcceptAndRead(intptr_t requestID, std::string address) {
    watchDeferred_ = true;
    Accept(requestID, std::move(address));
    const uint64_t serial = serial_;
    ReadWaiting();
    watchDeferred_ = false;
    if (serial_ != serial || !Open()) return;  // served and closed already, or failed
    // What the reading left to wait for (the rest of the request, queued output) is watched now.
    if (!UpdateWatch()) return;
    if (phase_ == Phase::Gathering) Start(requestDeadline_, shared_.limits.requestDeadline);
}

std::string SocketControl::LocalHostIP() const { return Open() ? LocalAddress(fd_.Get()) : std::string(); }

void SocketControl::CountAs(std::string address) {
    if (!Open() || address == remoteHostIP_) return;
    shared_.Moved(remoteHostIP_, address);
    if (phase_ == Phase::Gathering) {
        shared_.Gathering(remoteHostIP_, false, SlotRef::Of(*this));
        shared_.Gathering(address, true, SlotRef::Of(*this));
    }
    remoteHostIP_ = std::move(address);
}

void SocketControl::ReadWaiting() {
    if (Reading()) OnReadable();
}

void SocketControl::SendAtOnce() {
    int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SocketControl::KeepAsStream() {
    stream_ = true;
    // A peer that acknowledges nothing for the stall limit has gone without a word (a router
    // forgot the connection, a laptop was shut): the system gives up on it then, instead of
    // retrying for a quarter of an hour. The stream's keep-alive gives it something to acknowledge.
    const unsigned limit = unsigned(shared_.limits.stallLimit.count());
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
}

bool SocketControl::UpdateWatch() {
    if (watchDeferred_) return true;  // AcceptAndRead watches once it has read
    const bool reading = Reading();
    const bool writing = Open() && !out_.Empty();
    if (watched_ && reading == watchReading_ && writing == watchWriting_) return true;  // no change to ask for
    if (shared_.watcher.Watch(fd_.Get(), this, reading, writing, watched_)) {
        watchReading_ = reading;
        watchWriting_ = writing;
        return true;
    }
    FailOn(Cause::Watch, errno);
    return false;
}

void SocketControl::OnSocketEvent(uint32_t events) {
    // Events are hints; each handler checks what is still true.
    if (Reading() && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) OnReadable();
    if (Open() && !out_.Empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) OnWritable();
}

void SocketControl::Start(QBasicTimer& deadline, std::chrono::milliseconds interval) {
    // Restarts a deadline already running, as the stall limit counts from the last progress.
    deadline.start(int(std::min<std::chrono::milliseconds::rep>(interval.count(), INT_MAX)), Qt::CoarseTimer, this);
}

void SocketControl::timerEvent(QTimerEvent* event) {
    // A deadline fires once: it is stopped before what it ends, which may start it again.
    if (event->timerId() == requestDeadline_.timerId()) {
        requestDeadline_.stop();
        Trace("Index ", index_, " sent no request in time; closing");
        if (shared_.notice) shared_.notice(remoteHostIP_ + " sent no request line in time; closed");
        Close();
    } else if (event->timerId() == stallDeadline_.timerId()) {
        stallDeadline_.stop();
        CutOff(Cause::NoProgress);
    } else {
        QObject::timerEvent(event);
    }
}

void SocketControl::StopTimers() {
    requestDeadline_.stop();
    stallDeadline_.stop();
}

void SocketControl::Released(Phase next) {
    assert(!fd_.Valid() && "a released slot still holds its descriptor");
    MoveTo(next);
    corked_ = false;
    watched_ = false;
    out_.Clear();
    shared_.Released(remoteHostIP_);
    if (stream_ && shared_.streamEnded) shared_.streamEnded();
    StopTimers();
    ReleaseWaiterLater();
}

void SocketControl::Close() {
    if (phase_ == Phase::Failed) MoveTo(Phase::Closed);  // the failure has been dealt with
    if (!Open()) return;
    // With the reply handed to the system and nothing unread, a plain close cannot reset the
    // connection: the system sends what it holds and then the end. Otherwise the lingering close
    // takes over the socket's place in the watcher as it is, and delivers what is queued whole.
    const bool nothingMoreComes = requestWhole_ && inputDrained_;
    if (out_.Empty() && nothingMoreComes) {
        fd_.Reset();
        Released(Phase::Closed);
        return;
    }
    shared_.lingering.Take(std::move(fd_), std::move(out_), watched_, !nothingMoreComes, remoteHostIP_);
    Released(Phase::Closed);
}

std::string SocketControl::WhyFailed() const {
    switch (cause_) {
    case Cause::None: return {};
    case Cause::Recv: return FailureReason("recv", causeErrno_);
    case Cause::Send: return FailureReason("sendmsg", causeErrno_);
    case Cause::Watch: return FailureReason("epoll_ctl", causeErrno_);
    case Cause::OutputLimit: return "let its queued output pass the limit";
    case Cause::NoProgress: return "made no progress reading";
    case Cause::Unacknowledged: return "acknowledged nothing for the stall limit";
    }
    return {};
}

void SocketControl::FailOn(Cause call, int error) {
    if (!Open()) return;
    // A peer that acknowledges nothing makes the system give up on it: a slow reader like any other.
    if (error == ETIMEDOUT) {
        CutOff(Cause::Unacknowledged);
        return;
    }
    EndFailed(call, error);
    const std::string reason = WhyFailed();
    Trace("Index ", index_, " failed: ", reason);
    if (!PeerLeftAbruptly(error) && shared_.notice)
        shared_.notice("the connection from " + remoteHostIP_ + " failed: " + reason);
}

void SocketControl::CutOff(Cause why) {
    if (!Open()) return;
    EndFailed(why, 0);
    const std::string reason = WhyFailed();
    Trace("Index ", index_, " reads too slowly; cut off: ", reason);
    if (shared_.notice) shared_.notice(remoteHostIP_ + " " + reason + "; cut off as a slow reader");
}

void SocketControl::EndFailed(Cause cause, int error) {
    cause_ = cause;
    causeErrno_ = error;
    fd_.Reset();  // which also takes it out of the watcher
    Released(Phase::Failed);
}

void SocketControl::PeerGone() {
    // Nothing can reach a stream whose peer has gone; a one-shot reply may still go out to a
    // peer that has only closed its sending side.
    if (stream_) {
        fd_.Reset();
        Released(Phase::Closed);
        return;
    }
    MoveTo(Phase::PeerClosed);
    (void)UpdateWatch();  // a failure releases the connection itself
}

std::string SocketControl::StopGathering(bool whole) {
    // A peer that closed its side while its request arrived stays PeerClosed: that is what the
    // reply must reckon with.
    if (phase_ == Phase::Gathering) MoveTo(Phase::Serving);
    requestWhole_ = whole;
    requestDeadline_.stop();
    return std::exchange(received_, {});
}

void SocketControl::OnReadable() {
    char buffer[kReadChunk];
    bool arrived = false;
    // A bounded number of reads per wake-up, so one flooding peer cannot starve the others.
    for (int i = 0; i < kReadsPerWakeUp; ++i) {
        ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (phase_ == Phase::Gathering) {
                size_t room = kInputLimit - std::min(kInputLimit, received_.size());
                received_.append(buffer, std::min(room, size_t(n)));
                if (size_t(n) > room) inputOverflowed_ = true;
                arrived = true;
            }
            // A short read took everything there was; the watcher tells when more comes.
            inputDrained_ = size_t(n) < sizeof buffer;
            if (inputDrained_) break;
            continue;
        }
        if (n == 0) {
            // The peer will send nothing more; a reply can still go out.
            arrived = phase_ == Phase::Gathering;
            PeerGone();
            break;
        }
        if (WouldBlock()) {
            inputDrained_ = true;
            break;
        }
        FailOn(Cause::Recv, errno);
        return;
    }
    if (arrived) shared_.events.wServer_DataArrival(index_, int64_t(received_.size()));
}

void SocketControl::SendData(std::string_view head, std::string_view body) {
    if (!Open() || head.size() + body.size() == 0) return;
    if (!out_.Empty()) {
        // A reply of any size may wait for its reader; a backlog of many sends past the limit
        // means the reader has stopped reading.
        out_.Append(head);
        out_.Append(body);
        if (out_.Cost() > shared_.limits.outputLimit) CutOff(Cause::OutputLimit);
        return;
    }
    // Both texts in one gathering write; what the system does not take is queued, in order.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd_.Get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
        if (!WouldBlock()) {
            FailOn(Cause::Send, errno);
            return;
        }
        n = 0;
    }
    const size_t sent = size_t(n);
    if (sent == head.size() + body.size()) return;
    if (sent < head.size()) out_.Append(head.substr(sent));
    out_.Append(body.substr(sent > head.size() ? sent - head.size() : 0));
    if (UpdateWatch()) Start(stallDeadline_, shared_.limits.stallLimit);
}

bool SocketControl::QueuePiece(Piece piece) {
    out_.Append(std::move(piece));
    if (out_.Cost() <= shared_.limits.outputLimit) return true;
    CutOff(Cause::OutputLimit);
    return false;
}

void SocketControl::SendPiece(Piece piece) {
    if (!Open()) return;
    // Output already waiting for the socket to become writable goes out with it then.
    const bool waiting = WaitingForWritable();
    if (!QueuePiece(std::move(piece)) || waiting || corked_ || out_.Empty()) return;
    corked_ = true;
    shared_.corked.push_back(this);
    shared_.requestFlush();
}

void SocketControl::SendPiecesNow(std::vector<Piece>& pieces) {
    const bool waiting = WaitingForWritable();
    bool open = Open();
    for (Piece& piece : pieces) open = open && QueuePiece(std::move(piece));
    pieces.clear();
    if (open && !waiting && !out_.Empty()) WriteQueued();
}

void SocketControl::WriteCorked() {
    if (!std::exchange(corked_, false) || !Open() || out_.Empty()) return;
    WriteQueued();
}

void SocketControl::OnWritable() { WriteQueued(); }

void SocketControl::WriteQueued() {
    const auto [result, progress, error] = out_.WriteTo(fd_.Get());
    if (result == OutputQueue::Result::Failed) {
        FailOn(Cause::Send, error);
        return;
    }
    if (!UpdateWatch()) return;  // writability is watched exactly while output is queued
    if (result == OutputQueue::Result::Pending) {
        if (progress || !stallDeadline_.isActive()) Start(stallDeadline_, shared_.limits.stallLimit);
        return;
    }
    stallDeadline_.stop();
    shared_.events.wServer_SendComplete(index_);
}

void SocketControl::ArmWait(WaitMode mode, std::coroutine_handle<> waiter) {
    waitMode_ = mode;
    waiter_ = waiter;
}

SocketControl::WaitMode SocketControl::TakeWait(std::coroutine_handle<>& waiter) {
    waiter = std::exchange(waiter_, {});
    return std::exchange(waitMode_, WaitMode::Idle);
}

void SocketControl::ReleaseWaiterLater() {
    waitMode_ = WaitMode::Idle;
    if (!waiter_) return;
    auto waiter = std::exchange(waiter_, {});
    QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}
