// The connection pool: each connection request takes the lowest slot that holds no live
// connection, and the pool grows by one slot only when every slot is busy. A peer address that
// already holds its share of connections makes room first from its own connections that have
// asked for nothing yet, oldest first, so that idle connections cannot keep a real request from
// that address (a whole class behind one NAT) out; with none such, the new one is refused, as is
// any connection at the slot limit. The server runs on. A trusted proxy carries everyone and has
// no share of its own.
#include "server/form1.h"

#include "net/peer_address.h"
#include "net/unique_fd.h"
#include "base/trace.h"

void Form1::wListen_ConnectionRequest(intptr_t requestID, std::string address) {
    // Closed on the way out unless a slot adopts it.
    UniqueFd pending{int(requestID)};
    if (address.empty()) address = PeerAddress(int(requestID));
    const int share = options_.limits.maxPerAddress;
    // With several loops the address's connections are counted over all of them, and the oldest
    // idle one may be another loop's, which closes it. No address holds more than the pool does,
    // so while the pool holds fewer than a share, no address is asked after.
    if (share > 0 && PoolDescriptors() >= size_t(share) && !IsTrusted(options_.trustedProxies, address) &&
        HeldBy(address) >= share && !CloseOldestIdle(address)) {
        NoticeShareRefused(address);
        return;
    }
    // The lowest slot whose state is none of pending, connecting and connected; the slots keep
    // that record current themselves, so no slot's state has to be read here.
    const std::optional<int16_t> free = wServer.LowestFreeSlot();
    if (!free && wServer.UBound() >= options_.maxSlots) {
        Trace("Every connection slot is busy; connection refused");
        Notice("every connection slot is busy; a connection from " + address + " was refused");
        return;
    }
    const int16_t slot = free ? *free : wServer.Load().Index();
    wServer(slot).Close();
    wServer.NoteAccepted(address, slot);
    wServer(slot).AcceptAndRead(pending.Release(), std::move(address));
}

void Form1::NoticeShareRefused(const std::string& address) {
    // Whoever runs the room learns why, and what to do for a class or an office behind one router.
    const int share = options_.limits.maxPerAddress;
    Notice(address + " holds " + std::to_string(share) +
           " connections already; another was refused. People behind one router share its address: raise "
           "--max-per-address (now " + std::to_string(share) + ") to about 2 a person, or 0 for no limit");
}
