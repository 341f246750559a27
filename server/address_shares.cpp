/*
 * Keeps counts per address in one shard for each loop and answers questions about an address by
 * walking the shards. Changed is the only writer; the readers lock one shard at a time, so a total
 * is no snapshot of a single moment. A shard's index is its loop's number, which OldestIdle hands
 * back.
 */
#include "server/address_shares.h"

#include <algorithm>
#include <chrono>

AddressShares::AddressShares(int loops) {
    for (int i = 0; i < loops; ++i) shards_.push_back(std::make_unique<Shard>());
}

void AddressShares::Changed(int loop, const std::string& address, int held, int gathering, SlotRef who) {
    Shard& shard = *shards_[size_t(loop)];
    // With one loop writing a shard, times are appended in rising order, so the front of idle is
    // the shard's oldest.
    const int64_t order = gathering > 0 ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
    std::lock_guard lock(shard.mutex);
    Counts& counts = shard.counts[address];
    if (gathering > 0) counts.idle.emplace_back(order, who);
    if (gathering < 0) std::erase_if(counts.idle, [&who](const auto& idle) { return idle.second == who; });
    // A count never goes below zero, as the loop's own never does.
    counts.held = std::max(0, counts.held + held);
    // For example, +1 held and +1 gathering, then 0 and -1, leave held 1 and gathering 0, so
    // ServingFor counts one; a further -1 held drops the entry.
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

std::optional<AddressShares::Idle> AddressShares::OldestIdle(const std::string& address) const {
    std::optional<Idle> oldest;
    int64_t oldestOrder = INT64_MAX;
    for (size_t i = 0; i < shards_.size(); ++i) {
        std::lock_guard lock(shards_[i]->mutex);
        const auto it = shards_[i]->counts.find(address);
        if (it == shards_[i]->counts.end() || it->second.idle.empty()) continue;
        const auto& [order, connection] = it->second.idle.front();
        if (order < oldestOrder) {
            oldestOrder = order;
            oldest = Idle{int(i), connection};
        }
    }
    return oldest;
}
