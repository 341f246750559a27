// AddressShares: the connections each peer address holds across every connection loop, for the
// share per address when several loops hold connections. Each loop keeps its own counts in a shard
// of its own, changed from its own thread under the shard's lock; the acceptor adds the shards up.
// A shard's lock is taken by its loop and by the acceptor only, so it is seldom contended.
#pragma once

#include "net/slot_ref.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class AddressShares {
public:
    explicit AddressShares(int loops);

    // Loop `loop`'s count of connections from `address` changed by `held`, and of those still
    // gathering their request by `gathering` (the connection `who` started or stopped). The
    // loop's own thread.
    void Changed(int loop, const std::string& address, int held, int gathering, SlotRef who);
    // Connections `address` holds in every loop together. Any thread.
    int HeldBy(const std::string& address) const;
    // Of those, the ones that have asked for something.
    int ServingFor(const std::string& address) const;
    // The oldest connection from `address` that has asked for nothing yet, of every loop, and
    // its loop; nullopt when there is none.
    struct Idle {
        int loop;
        SlotRef connection;
    };
    std::optional<Idle> OldestIdle(const std::string& address) const;

private:
    struct Counts {
        int held = 0;
        int gathering = 0;
        // The connections still gathering, oldest first, each with the steady clock's time when it
        // started: the accept order over every loop, with no counter that every loop writes.
        std::vector<std::pair<int64_t, SlotRef>> idle;
    };
    // Each shard on cache lines of its own, so that one loop's changes do not slow the others'.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Counts> counts;  // under mutex; no entry for an address at 0
    };
    std::vector<std::unique_ptr<Shard>> shards_;
};
