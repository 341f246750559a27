// SlotRef: the handle for one connection: the slot it is on and which of that slot's connections
// it is. A slot is reused the moment its connection ends, so after any wait, or in any later
// event, the slot alone may carry someone else's connection. Whoever keeps a connection beyond
// the event it arrived in (a route's reply, a user's stream, an address's idle connections) keeps
// its SlotRef and asks it whether the connection is still there; nothing else compares serials.
// The empty SlotRef names no connection.
#pragma once

#include <cstdint>

class ControlArray;
class SocketControl;

struct SlotRef {
    int16_t index = 0;    // the slot in the control array; 0, the template, for none
    uint64_t serial = 0;  // which connection on that slot; 0 for none

    // The connection `sock` carries now.
    static SlotRef Of(const SocketControl& sock);

    bool Empty() const { return serial == 0; }
    // The slot while it still carries this connection, connected or closed since; nullptr once
    // another connection has taken the slot, and for the empty SlotRef.
    SocketControl* Find(ControlArray& array) const;
    const SocketControl* Find(const ControlArray& array) const;
    // The slot still carries this connection, and it is connected.
    bool Live(const ControlArray& array) const;
    // `sock`, this connection's slot, still carries it, and it is connected.
    bool LiveOn(const SocketControl& sock) const;

    bool operator==(const SlotRef&) const = default;
};
