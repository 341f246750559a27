/*
 * Resolves a kept handle by comparing its index and serial with what the slot carries now; Live
 * and LiveOn also require the connected state.
 */
#include "net/slot_ref.h"

#include "net/control_array.h"

namespace {

bool Carries(const SocketControl& sock, const SlotRef& ref) {
    // Without the Empty test, a ref with serial 0 would match a slot whose serial is 0.
    return !ref.Empty() && sock.Index() == ref.index && sock.Serial() == ref.serial;
}

}  // namespace

SlotRef SlotRef::Of(const SocketControl& sock) { return {sock.Index(), sock.Serial()}; }

SocketControl* SlotRef::Find(ControlArray& array) const {
    // Must precede array(index); UBound itself is still a valid slot.
    if (index <= 0 || index > array.UBound()) return nullptr;
    SocketControl& sock = array(index);
    return Carries(sock, *this) ? &sock : nullptr;
}

const SocketControl* SlotRef::Find(const ControlArray& array) const {
    if (index <= 0 || index > array.UBound()) return nullptr;
    const SocketControl& sock = array(index);
    return Carries(sock, *this) ? &sock : nullptr;
}

bool SlotRef::Live(const ControlArray& array) const {
    const SocketControl* sock = Find(array);
    return sock && sock->State() == SocketState::Connected;
}

bool SlotRef::LiveOn(const SocketControl& sock) const {
    return Carries(sock, *this) && sock.State() == SocketState::Connected;
}
