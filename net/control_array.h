// ControlArray: the connection slots wServer. Element 0 is the template: it never carries a
// connection. Elements are loaded one past the upper bound and never unloaded, so a reference to
// an element stays valid for the whole run. Every element delivers its events to the handlers
// given at construction, and shares with the others what SlotShared holds.
#pragma once

#include "net/lingering_close.h"
#include "net/slot_shared.h"
#include "net/socket_control.h"
#include "net/socket_watcher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ControlArray : public QObject {
public:
    static constexpr int16_t kMaxIndex = 32767;

    ControlArray(SocketEvents& events, SocketLimits limits, NoticeSink notice, QObject* parent = nullptr);

    SocketControl& operator()(int16_t index) { return *elements_[size_t(index)]; }
    const SocketControl& operator()(int16_t index) const { return *elements_[size_t(index)]; }
    // The highest index loaded; 0 while only the template exists.
    int16_t UBound() const { return int16_t(elements_.size() - 1); }
    // Loads a new element at UBound() + 1, which must not pass kMaxIndex.
    SocketControl& Load();
    // The lowest index from 1 to UBound() whose element holds no live connection; nullopt when
    // every one does.
    [[nodiscard]] std::optional<int16_t> LowestFreeSlot() const { return busySlots_.LowestFree(UBound()); }

    const SocketLimits& Limits() const { return limits_; }
    // Fails, saying why, when the sockets cannot be watched at all.
    [[nodiscard]] const Result<void>& Ready() const { return watcher_.Ready(); }
    // Descriptors that the slots and the lingering closes hold now; any thread may ask (the
    // answer may be a moment old).
    size_t OpenDescriptors() const {
        return shared_.openSlots.load(std::memory_order_relaxed) + lingering_.Active();
    }
    // Connections the slots hold for this peer address now.
    int HeldBy(const std::string& address) const { return shared_.HeldBy(address); }
    // Of those, the connections that have asked for something: their request has arrived.
    int ServingFor(const std::string& address) const { return shared_.HeldBy(address) - shared_.GatheringFrom(address); }
    // Records that the next connection accepted on `slot` comes from `address`.
    void NoteAccepted(const std::string& address, int16_t slot);
    // Closes the oldest connection from `address` that has asked for nothing yet; false when none.
    [[nodiscard]] bool CloseOldestIdle(const std::string& address);
    // Told whenever a message stream's connection ends (SocketControl::KeepAsStream), so that
    // whoever keeps its streams elsewhere can look at once.
    void OnStreamEnded(std::function<void()> ended) { shared_.streamEnded = std::move(ended); }
    // Connections accepted from now on get serials above `base`: several arrays' serials never
    // meet. Before the first connection.
    void SetSerialBase(uint64_t base) { shared_.serialCounter = base; }
    // Runs `work` at the end of this turn of the event loop (SocketWatcher::AtEndOfTurn).
    void AtEndOfTurn(std::function<void()> work) { watcher_.AtEndOfTurn(std::move(work)); }
    // Whether a connection has events waiting for the next turn (a request, writability, an end).
    [[nodiscard]] bool EventsWaiting() const { return watcher_.EventsWaiting(); }
    // The epoll set the slots are watched in, which the listener may join (Listener::WatchWith).
    SocketWatcher& Watcher() { return watcher_; }
    // The batch of socket events being handled now (SocketWatcher::Batch); 0 outside one.
    [[nodiscard]] uint64_t Batch() const { return watcher_.Batch(); }
    // Told whenever a descriptor of the pool or of a lingering close is given up.
    void OnDescriptorReleased(std::function<void()> released) {
        shared_.descriptorReleased = released;
        lingering_.DescriptorReleased = std::move(released);
    }
    // Told of every change of the connections an address holds (`held`) and of those still
    // gathering their request (`gathering`, with the connection `who`): where several loops
    // share the share per address.
    void OnCountsChanged(std::function<void(const std::string& address, int held, int gathering, SlotRef who)> changed) {
        shared_.countsChanged = std::move(changed);
    }
    // Frees descriptors held by closed connections that only wait for their peer's end.
    void ShedLingering(size_t count) { lingering_.ShedIdle(count); }
    // Bytes of replies still on their way to readers whose connections were closed.
    size_t LingeringBytes() const { return lingering_.QueuedBytes(); }

private:
    // The end of a turn of the event loop: every slot's gathered sends go out.
    void FlushCorked();

    const SocketLimits limits_;
    const NoticeSink notice_;
    SocketWatcher watcher_;
    LingeringClose lingering_{watcher_, limits_, notice_};
    BusySlots busySlots_;
    SlotShared shared_;
    bool flushQueued_ = false;
    std::vector<std::unique_ptr<SocketControl>> elements_;
};
