// SlotShared: what every connection slot of the control array shares: the event handlers, the
// epoll watcher, the lingering close, the record of busy slots, the serial numbers, the limits,
// where notices go, and how many connections each peer address and the pool hold. The control
// array owns it; the slots only refer to it.
#pragma once

#include "net/busy_slots.h"
#include "net/lingering_close.h"
#include "net/slot_ref.h"
#include "net/socket_events.h"
#include "net/socket_limits.h"
#include "net/socket_watcher.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <deque>
#include <unordered_map>
#include <vector>

class SocketControl;

struct SlotShared {
    SlotShared(SocketEvents& events, SocketWatcher& watcher, LingeringClose& lingering, BusySlots& busySlots,
               const SocketLimits& limits, const NoticeSink& notice)
        : events(events), watcher(watcher), lingering(lingering), busySlots(busySlots), limits(limits),
          notice(notice) {}

    SocketEvents& events;
    SocketWatcher& watcher;
    LingeringClose& lingering;
    BusySlots& busySlots;
    const SocketLimits& limits;
    const NoticeSink& notice;
    uint64_t serialCounter = 0;
    // Slots that hold a descriptor; read from other threads, which add up every loop's descriptors,
    // so on a cache line of its own: the loop's other writes do not take it from their caches.
    alignas(64) std::atomic<size_t> openSlots{0};
    char openSlotsLine[64 - sizeof(std::atomic<size_t>)] = {};
    std::unordered_map<std::string, int> perAddress;  // descriptors held by slots, per peer
    std::unordered_map<std::string, int> gathering;   // of those, the ones whose request is still arriving
    // The connections each peer address opened, oldest first; entries whose connection has since
    // been served or closed are dropped as they reach the front.
    std::unordered_map<std::string, std::deque<SlotRef>> acceptedFrom;
    // Slots whose sends of this turn wait for its end, and how to ask for that end.
    std::vector<SocketControl*> corked;
    std::function<void()> requestFlush;
    // Told whenever a slot or a lingering close gives up a descriptor.
    std::function<void()> descriptorReleased;
    // Told whenever a message stream's connection ends, however it ended.
    std::function<void()> streamEnded;
    // Told of every change of the counts per address below, when several loops share one count.
    // `who`: the connection that started or stopped gathering, for a change of `gathering`.
    std::function<void(const std::string& address, int held, int gathering, SlotRef who)> countsChanged;

    void Opened(const std::string& address) {
        ++openSlots;
        ++perAddress[address];
        if (countsChanged) countsChanged(address, 1, 0, {});
    }
    void Released(const std::string& address) {
        --openSlots;
        if (descriptorReleased) descriptorReleased();
        if (countsChanged) countsChanged(address, -1, 0, {});
        if (auto it = perAddress.find(address); it != perAddress.end() && --it->second <= 0) {
            perAddress.erase(it);
            acceptedFrom.erase(address);
        }
    }
    // A connection that was counted for one address counts for another from now on.
    void Moved(const std::string& from, const std::string& to) {
        ++perAddress[to];
        if (auto it = perAddress.find(from); it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
        if (countsChanged) {
            countsChanged(to, 1, 0, {});
            countsChanged(from, -1, 0, {});
        }
    }
    void Gathering(const std::string& address, bool started, SlotRef who = {}) {
        if (countsChanged) countsChanged(address, 0, started ? 1 : -1, who);
        if (started) {
            ++gathering[address];
        } else if (auto it = gathering.find(address); it != gathering.end() && --it->second <= 0) {
            gathering.erase(it);
        }
    }
    int GatheringFrom(const std::string& address) const {
        const auto it = gathering.find(address);
        return it == gathering.end() ? 0 : it->second;
    }
    int HeldBy(const std::string& address) const {
        const auto it = perAddress.find(address);
        return it == perAddress.end() ? 0 : it->second;
    }
};
