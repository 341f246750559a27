// The connection pool: each connection request takes the lowest slot that holds no live
// connection, and the pool grows by one slot only when every slot is busy. At the slot limit the
// connection is refused and the server runs on.
#include "server/form1.h"

#include "server/trace.h"

#include <unistd.h>

void Form1::wListen_ConnectionRequest(intptr_t requestID) {
    // The lowest slot whose state is none of pending, connecting and connected; the slots keep
    // that record current themselves, so no slot's state has to be read here.
    int16_t slot = wServer.LowestFreeSlot();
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
