#include "server/address_shares.h"

#include <algorithm>

AddressShares::AddressShares(int loops) {
    for (int i = 0; i < loops; ++i) shards_.push_back(std::make_unique<Shard>());
}

void AddressShares::Changed(int loop, const std::string& address, int held, int gathering) {
    Shard& shard = *shards_[size_t(loop)];
    std::lock_guard lock(shard.mutex);
    Counts& counts = shard.counts[address];
    // A count never goes below zero, as the loop's own never does.
    counts.held = std::max(0, counts.held + held);
    counts.gathering = std::max(0, counts.gathering + gathering);
    if (counts.held == 0 && counts.gathering == 0) shard.counts.erase(address);
}

int AddressShares::HeldBy(const std::string& address) const {
    int held = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        if (const auto it = shard->counts.find(address); it != shard->counts.end()) held += it->second.held;
    }
    return held;
}

int AddressShares::ServingFor(const std::string& address) const {
    int serving = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        if (const auto it = shard->counts.find(address); it != shard->counts.end())
            serving += it->second.held - it->second.gathering;
    }
    return serving;
}

std::optional<int> AddressShares::LoopWithIdle(const std::string& address) const {
    for (size_t i = 0; i < shards_.size(); ++i) {
        std::lock_guard lock(shards_[i]->mutex);
        if (const auto it = shards_[i]->counts.find(address); it != shards_[i]->counts.end() && it->second.gathering > 0)
            return int(i);
    }
    return std::nullopt;
}
