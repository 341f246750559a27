// BusySlots: which connection slots hold a live connection, one bit per slot, kept current by the
// slots themselves on every change of state. It answers the pool's question, the lowest slot
// without a live connection, in a few word operations instead of reading the state of every slot
// below it, which with thousands of open streams cost more than the rest of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class BusySlots {
public:
    void Set(int16_t index, bool busy);
    // The lowest index from 1 to `upper` that is not busy; nullopt when all are.
    [[nodiscard]] std::optional<int16_t> LowestFree(int16_t upper) const;

private:
    std::vector<uint64_t> words_;
};
