// AddressShares: the connections each peer address holds across every connection loop, for the
// share per address when several loops hold connections. Each loop keeps its own counts in a shard
// of its own, changed from its own thread under the shard's lock; the acceptor adds the shards up.
// A shard's lock is taken by its loop and by the acceptor only, so it is seldom contended.
#pragma once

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
    // gathering their request by `gathering`. The loop's own thread.
    void Changed(int loop, const std::string& address, int held, int gathering);
    // Connections `address` holds in every loop together. Any thread.
    int HeldBy(const std::string& address) const;
    // Of those, the ones that have asked for something.
    int ServingFor(const std::string& address) const;
    // A loop that holds a connection from `address` that has asked for nothing yet; nullopt when
    // none does.
    std::optional<int> LoopWithIdle(const std::string& address) const;

private:
    struct Counts {
        int held = 0;
        int gathering = 0;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Counts> counts;  // under mutex; no entry for an address at 0
    };
    std::vector<std::unique_ptr<Shard>> shards_;
};
