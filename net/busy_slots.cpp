/*
 * Marks slots in 64-bit words that grow only for a busy slot, so the search reads words beyond the
 * end as all free.
 */
#include "net/busy_slots.h"

#include <bit>
#include <cstddef>

void BusySlots::Set(int16_t index, bool busy) {
    const size_t word = size_t(index) / 64;
    const uint64_t bit = uint64_t(1) << (size_t(index) % 64);
    if (word >= words_.size()) {
        if (!busy) return;
        words_.resize(word + 1, 0);
    }
    if (busy)
        words_[word] |= bit;
    else
        words_[word] &= ~bit;
}

std::optional<int16_t> BusySlots::LowestFree(int16_t upper) const {
    for (size_t word = 0; word * 64 <= size_t(upper); ++word) {
        uint64_t free = word < words_.size() ? ~words_[word] : ~uint64_t(0);
        if (word == 0) free &= ~uint64_t(1);  // slot 0 is the template, never a candidate
        if (free == 0) continue;
        const size_t index = word * 64 + size_t(std::countr_zero(free));
        // The last word reaches past the bound: with upper 70 and slots 1 to 70 busy, bit 7 of
        // word 1 gives 71.
        if (index > size_t(upper)) return std::nullopt;
        return int16_t(index);
    }
    return std::nullopt;
}
