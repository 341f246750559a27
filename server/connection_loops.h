// ConnectionLoops: the connection loops behind one room. Each loop is a thread of its own with its
// own event loop, epoll set and share of the connection slots (a Form1 that serves connections and
// no room): it reads, writes and closes the connections handed to it, serves the one-shot pages of
// its own (the login page, the not-found page) wholly, and hands every request for a room's page
// to the room's thread, whose reply it then sends. A connection stays on the loop it was handed
// to for its whole life.
//
// The room's Form1 binds the one listening socket, and every loop accepts from it: a port in use
// is refused as with one loop, and no other program can share it (SO_REUSEPORT would let a second
// program of the same user bind the port and take a share of the connections without a word).
// The room's thread accepts nothing, so it is free for the room. The share per address counts the
// connections of every loop (address_shares.h), and the descriptor reserve the descriptors of
// every loop.
//
// Whichever loop is woken first accepts, and a loop that runs while the others wait for a core
// would take connection after connection: a loop that holds more than the fewest by a margin
// (kShareMargin, and a sixteenth) lets the others accept for a moment (Listener::GiveWay).
//
// Pinned (--pin-loops), each loop stays on one core of those the process may run on: loop i on the
// (i + 1)-th when there are more of them than loops, which leaves the first to the room's thread
// and the rest of the process, and on the (i mod cores)-th otherwise. Unpinned, a loop woken while
// the other cores run other work (a build at a lower priority, say) can be placed on a core where
// another loop already writes, and the two then share it for the whole walk.
//
// Built and used on the room's thread; the loops' Form1s and mailboxes are their own threads'.
#pragma once

#include "server/address_shares.h"

#include <QThread>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Form1;
class Mailbox;

class ConnectionLoops {
public:
    // Starts `count` loops for the room's server `room`, each on a core of its own when `pinned`;
    // returns once each of them serves. A loop that could not be pinned runs unpinned, and
    // Unpinned() says why.
    ConnectionLoops(Form1& room, int count, bool pinned = false);
    ~ConnectionLoops();
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    // Every loop accepts from `room`'s listening socket from now on; returns once each does.
    void StartAccepting(const Form1& room);
    int Count() const { return int(loops_.size()); }
    // Descriptors every loop's slots and lingering closes hold now.
    size_t OpenDescriptors() const;
    // Whether loop `loop` holds clearly more connections than the loop that holds the fewest: it
    // then leaves new ones to the others for a moment, so that no loop writes most of the streams.
    bool HoldsMoreThanItsShare(int loop) const;
    // Connections `address` holds in every loop.
    int HeldBy(const std::string& address) const { return shares_.HeldBy(address); }
    // Has the loop holding one close the oldest connection from `address` that has asked for
    // nothing yet; false when no loop holds one.
    bool CloseOldestIdle(const std::string& address);
    // Each loop frees up to `count` descriptors of closed connections that only wait for their peer.
    void ShedLingering(size_t count);
    // Runs `work` on every loop's thread with its Form1, or on loop `loop`'s.
    void ForEach(std::function<void(Form1&)> work);
    void Post(int loop, std::function<void(Form1&)> work);

    AddressShares& Shares() { return shares_; }
    // Why each loop that was to be pinned is not, one line a loop; empty when every one is.
    const std::vector<std::string>& Unpinned() const { return unpinned_; }

    // The core loop `loop` of `count` stays on when pinned, from the cores the process may run
    // on (sorted); -1 when there are none.
    static int CoreOf(int loop, int count, const std::vector<int>& cores);

private:
    struct Loop {
        std::unique_ptr<QThread> thread;
        Form1* form = nullptr;       // the loop's own, built and destroyed on its thread
        Mailbox* mailbox = nullptr;  // the loop's own
    };

    AddressShares shares_;
    std::vector<Loop> loops_;
    std::vector<std::string> unpinned_;
};
