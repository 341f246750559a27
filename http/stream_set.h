// StreamSet: what a room asks of its streams (streams.h gives the rules). One implementation
// writes the streams of one event loop's connections itself (Streams); with several connection
// loops the room's set hands every request, in the room's order, to the share of Streams on the
// loop that holds the stream's connection (server/loop_streams.h), so each stream sees the texts in
// the order the room published them.
#pragma once

#include "net/output_queue.h"
#include "net/slot_ref.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class StreamSet {
public:
    // A stream's id: never 0; not used again by one set until its place has been reused 16
    // million times.
    using Id = uint64_t;
    // Whom a stream is for, as its opener names them: a small number (the room: a person's
    // index), since the streams keep a table as long as the largest; 0 for no one.
    using Owner = uint32_t;

    // The streams a text goes to: everyone's, or those of two owners (a whisper's two parties).
    struct Audience {
        constexpr Audience(Owner from = 0, Owner to = 0) : from(from), to(to) {}
        Owner from;  // 0: everyone
        Owner to;
        bool Includes(Owner owner) const { return from == 0 || owner == from || owner == to; }
    };

    // What a stream's response starts with: `head` (the status line, the header lines and the
    // first chunk's size line; text that lives as long as the program) and `body`, in one
    // gathering write; `framed` of these bytes are already inside the open chunk.
    struct Opening {
        std::string_view head;
        SharedText body;
        size_t framed = 0;
    };

    struct Options {
        std::chrono::milliseconds keepAlive{25000};  // a stream's longest silence
        SharedText keepAliveText;                    // what a quiet stream gets; nullptr: the default comment
        uint8_t share = 0;                           // the top byte of every id handed out
        // Whether other work waits for the loop; unset: never, and no walk rests.
        std::function<bool()> workWaiting;
        // How many replies have so far waited for the store's commit before going out; unset:
        // none. After such replies the next walk may gather texts for a moment (streams.h).
        std::function<uint64_t()> releasedReplies{};
        // The longest a walk goes on without looking for waiting work, when its slice of streams
        // takes longer (a walk that carries many lines writes much into each stream).
        std::chrono::microseconds sliceTime{2000};
    };

    virtual ~StreamSet() = default;

    // Makes the connection `slot` a stream for `owner`: writes what Publish has queued (to the
    // other streams), then the opening, then `replay`. 0 when the connection is no longer there.
    virtual Id Open(SlotRef slot, const Opening& opening, const std::vector<SharedText>& replay, Owner owner = 0) = 0;
    // Queues `text` for the streams of `audience`; the walk at the end of this turn writes it.
    virtual void Publish(SharedText text, Audience audience = {}) = 0;
    // Ends the stream: what is queued reaches it first, then its ending; its connection closes.
    // Nothing for an id that is not open.
    virtual void End(Id id) = 0;
    // Ends every stream of `owner`, oldest first.
    virtual void EndAllOf(Owner owner) = 0;
    // Ends every stream; how many were still connected.
    virtual int EndAll() = 0;
    // Told of each stream whose connection was found gone, with its id and owner, after it has
    // left the streams; it may end streams and publish, but opens none (a walk may be under way).
    virtual void OnGone(std::function<void(Id, Owner)> gone) = 0;
    // Told before published texts, or a replay, are written into any stream: the opener stores
    // first what they show (the room commits its transcript), so no reader sees a line that a
    // crash would lose.
    virtual void OnWriting(std::function<void()> writing) = 0;

    // The open streams of `owner`, oldest first, and how many there are.
    virtual std::vector<Id> Of(Owner owner) const = 0;
    virtual int CountOf(Owner owner) const = 0;
    // Whether the stream is open and its connection still connected (as far as this set knows).
    virtual bool Live(Id id) const = 0;
    // Whether any stream of `owner` is still connected.
    virtual bool AnyLive(Owner owner) const = 0;
    virtual int Size() const = 0;
};
