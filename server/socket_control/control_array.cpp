#include "server/socket_control/control_array.h"

ControlArray::ControlArray(SocketEvents& events, QObject* parent)
    : QObject(parent), events_(events) {
    elements_.push_back(std::make_unique<SocketControl>(0, events_, watcher_, lingering_, busySlots_, serialCounter_, nullptr));
}

SocketControl& ControlArray::Load() {
    const auto index = int16_t(elements_.size());
    elements_.push_back(
        std::make_unique<SocketControl>(index, events_, watcher_, lingering_, busySlots_, serialCounter_, nullptr));
    return *elements_.back();
}
