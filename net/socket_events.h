// The events that a connection slot raises. Every slot of the control array delivers its events
// to the same handler object, the way every element of a control array shares the template's
// handlers.
#pragma once

#include <cstdint>

class SocketEvents {
public:
    virtual ~SocketEvents() = default;
    // New data (or the peer's end of input) arrived while the slot still gathers its request.
    virtual void wServer_DataArrival(int16_t Index, int64_t bytesTotal) = 0;
    // Everything queued on the slot has been handed to the system after having had to wait.
    virtual void wServer_SendComplete(int16_t Index) = 0;
};
