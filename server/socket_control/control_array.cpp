/*
 * Builds the connection slots, all on one shared state; slot 0 exists from construction, and each
 * Load appends a slot whose index is its position in elements_.
 */
#include "server/socket_control/control_array.h"

ControlArray::ControlArray(SocketEvents& events, SocketLimits limits, NoticeSink notice, QObject* parent)
    : QObject(parent), limits_(limits), notice_(std::move(notice)),
      shared_(events, watcher_, lingering_, busySlots_, limits_, notice_) {
    elements_.push_back(std::make_unique<SocketControl>(0, shared_, nullptr));
}

SocketControl& ControlArray::Load() {
    const auto index = int16_t(elements_.size());
    elements_.push_back(std::make_unique<SocketControl>(index, shared_, nullptr));
    return *elements_.back();
}
