#include "net/control_array.h"

#include <utility>

ControlArray::ControlArray(SocketEvents& events, SocketLimits limits, NoticeSink notice, QObject* parent)
    : QObject(parent), limits_(limits), notice_(std::move(notice)),
      shared_(events, watcher_, lingering_, busySlots_, limits_, notice_) {
    elements_.push_back(std::make_unique<SocketControl>(0, shared_, nullptr));
    shared_.requestFlush = [this] {
        if (std::exchange(flushQueued_, true)) return;
        watcher_.AtEndOfTurn([this] { FlushCorked(); });
    };
}

void ControlArray::FlushCorked() {
    flushQueued_ = false;
    // A flush may cut a slow reader off, which never adds to the list; still, take it first.
    std::vector<SocketControl*> corked;
    corked.swap(shared_.corked);
    for (SocketControl* sock : corked) sock->WriteCorked();
    if (shared_.corked.capacity() < corked.capacity()) {
        corked.clear();
        shared_.corked.swap(corked);  // keep the storage for the next turn
    }
}

SocketControl& ControlArray::Load() {
    const auto index = int16_t(elements_.size());
    elements_.push_back(std::make_unique<SocketControl>(index, shared_, nullptr));
    return *elements_.back();
}

void ControlArray::NoteAccepted(const std::string& address, int16_t slot) {
    auto& accepted = shared_.acceptedFrom[address];
    // What has been served or closed since is of no more use at the front.
    while (!accepted.empty()) {
        const SocketControl* sock = accepted.front().Find(*this);
        if (sock && sock->AwaitingRequest()) break;
        accepted.pop_front();
    }
    accepted.push_back({slot, shared_.serialCounter + 1});  // the serial Accept hands out next
}

bool ControlArray::CloseOldestIdle(const std::string& address) {
    const auto found = shared_.acceptedFrom.find(address);
    if (found == shared_.acceptedFrom.end()) return false;
    auto& accepted = found->second;
    while (!accepted.empty()) {
        SocketControl* sock = accepted.front().Find(*this);
        accepted.pop_front();
        if (!sock || !sock->AwaitingRequest()) continue;
        sock->Close();  // may erase `accepted` when it was the address's last connection
        return true;
    }
    return false;
}
