// The waits that follow every send, and the completion handler that ends them. Each connection
// keeps its own wait: a wait ends when its own connection's send has completed, or when that
// connection closes or fails, so overlapping replies never release or close each other.
#include "server/form1.h"

#include "base/trace.h"

// Suspends a route until its connection's queued output has gone out. A send that the system took
// at once completes right here, without suspending.
class Form1::SendWait {
public:
    SendWait(Form1& form, int16_t index, SocketControl::WaitMode mode)
        : form_(form), index_(index), mode_(mode) {}

    bool await_ready() { return form_.CompletedAtOnce(index_, mode_); }
    void await_suspend(std::coroutine_handle<> waiter) { form_.wServer(index_).ArmWait(mode_, waiter); }
    void await_resume() const {}

private:
    Form1& form_;
    const int16_t index_;
    const SocketControl::WaitMode mode_;
};

bool Form1::CompletedAtOnce(int16_t index, SocketControl::WaitMode mode) {
    SocketControl& sock = wServer(index);
    if (!sock.Open()) return true;  // ended already: nothing left to wait for
    if (sock.HasQueuedOutput()) return false;
    sock.SetWaitMode(mode);
    wServer_SendComplete(index);
    return true;
}

void Form1::wServer_SendComplete(int16_t Index) {
    Trace("Index ", Index, " Send Complete");
    SocketControl& sock = wServer(Index);
    std::coroutine_handle<> waiter;
    switch (sock.TakeWait(waiter)) {
    case SocketControl::WaitMode::Close:
        sock.Close();
        Trace("Index ", Index, " has been closed");
        break;
    case SocketControl::WaitMode::Release:
        Trace("Index ", Index, " ready to return : D");
        break;
    case SocketControl::WaitMode::Idle:
        break;
    }
    // Resumed from the event loop, never from inside the socket's own handler: the route that
    // goes on may run a whole post into every stream.
    if (waiter) QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<> Form1::WaitForSentAndClosed(int16_t index) {
    Trace("Index ", index, " is awaiting close verification");
    co_await SendWait(*this, index, SocketControl::WaitMode::Close);
    Trace("Index ", index, " Has been verified as closed");
}

// Does not wait: what the system could not take at once stays queued on the connection, where the
// slow-reader limits guard it; a send that went out whole completes here.
void Form1::WaitForSendComplete(int16_t index) {
    Trace("Execution paused until Index ", index, " returns");
    (void)CompletedAtOnce(index, SocketControl::WaitMode::Release);  // queued output waits on its own
    Trace("Index ", index, " has returned...execution may proceede");
}
