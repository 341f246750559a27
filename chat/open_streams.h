// OpenStreams: the room's open message streams, kept dense for fan-out. A post walks this array,
// which holds all that writing a line into a stream needs (its connection, which connection on
// the slot is the user's own, and the stream's chunk framing), instead of visiting every slot of
// the user table and reaching through it to the connection. An entry is removed by moving the last
// one into its place, so the order of the walk is not the order of the people; nothing depends on
// it. Each entry names its user, and each user names their entries (ChatUser::StreamEntries, up to
// four: a person may have the room open in several tabs): the room keeps the two in step.
#pragma once

#include "chat/chunk_framing.h"
#include "chat/user_index.h"
#include "net/slot_ref.h"
#include "net/socket_control.h"

#include <cassert>
#include <cstdint>
#include <vector>

struct OpenStream {
    SocketControl* sock = nullptr;
    SlotRef slot;  // the user's own connection on that slot
    UserIndex user = 0;
    ChunkFraming framing;
    // Still the connection the user opened, and connected.
    bool Live() const { return slot.LiveOn(*sock); }
};

class OpenStreams {
public:
    // The new entry's place.
    int Add(SocketControl& sock, UserIndex user, ChunkFraming framing) {
        entries_.push_back({&sock, SlotRef::Of(sock), user, framing});
        return int(entries_.size() - 1);
    }
    // Removes the entry at `at`; the user whose entry moved into its place, or 0 when none did.
    UserIndex Remove(int at) {
        assert(at >= 0 && size_t(at) < entries_.size());
        const int last = int(entries_.size() - 1);
        UserIndex moved = 0;
        if (at != last) {
            entries_[size_t(at)] = entries_[size_t(last)];
            moved = entries_[size_t(at)].user;
        }
        entries_.pop_back();
        return moved;
    }
    OpenStream& operator[](int at) { return entries_[size_t(at)]; }
    const OpenStream& operator[](int at) const { return entries_[size_t(at)]; }
    int Size() const { return int(entries_.size()); }

private:
    std::vector<OpenStream> entries_;
};
