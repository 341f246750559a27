// The connection pool: each connection request takes the lowest slot that holds no live
// connection, and the pool grows by one slot only when every slot is busy. There is no free list;
// the slots' states are the only record. At the slot limit the connection is refused and the
// server runs on.
#include "server/form1.h"

#include "server/trace.h"

#include <unistd.h>

namespace {

constexpr int16_t kPending = 3;
constexpr int16_t kConnecting = 6;

bool Busy(SocketControl& slot) {
    return slot.State() == kPending || slot.State() == kConnecting ||
           slot.State() == SocketControl::kStateConnected;
}

}  // namespace

void Form1::wListen_ConnectionRequest(intptr_t requestID) {
    int16_t slot = -1;
    for (int16_t i = 1; i <= wServer.UBound() && i > 0; ++i) {
        if (!Busy(wServer(i))) {
            slot = i;
            break;
        }
    }
    if (slot < 1) {
        if (wServer.UBound() >= options_.maxSlots) {
            Trace("Every connection slot is busy; connection refused");
            ::close(int(requestID));
            return;
        }
        slot = wServer.Load().Index();
    }
    wServer(slot).Close();
    wServer(slot).Accept(requestID);
}
