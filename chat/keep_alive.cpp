#include "chat/keep_alive.h"

#include "chat/chat_room.h"

#include <algorithm>

namespace {

const SharedText kComment = std::make_shared<const std::string>("<!-- -->\r\n");

}  // namespace

const SharedText& KeepAlive::Comment() { return kComment; }

KeepAlive::KeepAlive(std::chrono::milliseconds interval, std::function<void()> sweep) {
    const auto period = std::max(interval / kSweepsPerInterval, std::chrono::milliseconds(1));
    quietSweeps_ = uint32_t((interval + period - std::chrono::milliseconds(1)) / period);
    timer_.setInterval(period);
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this, sweep = std::move(sweep)] {
        ++sweeps_;
        sweep();
    });
}

void KeepAlive::Wrote(int16_t slot) {
    if (slot < 0) return;
    if (size_t(slot) >= lastWrite_.size()) lastWrite_.resize(size_t(slot) + 1);
    lastWrite_[size_t(slot)] = sweeps_;
}

bool KeepAlive::Quiet(int16_t slot) const {
    if (slot < 0 || size_t(slot) >= lastWrite_.size()) return true;
    // A write during the sweep count n may have come just before sweep n + 1: only once more
    // than the interval's sweeps have passed is the interval surely over.
    return sweeps_ - lastWrite_[size_t(slot)] > quietSweeps_;
}

void KeepAlive::StreamOpened(int16_t slot) {
    Wrote(slot);
    if (!timer_.isActive()) timer_.start();
}

// The room's sweep: every open stream that has been quiet for the interval gets the comment.
void ChatRoom::KeepQuietStreamsAlive() {
    bool open = false;
    for (int at = 0; at < streams_.Size(); ++at) {
        OpenStream& stream = streams_[at];
        if (!stream.Live()) continue;  // the room's sweep or the next post lets it go
        open = true;
        if (!keepAlive_.Quiet(stream.sock->Index())) continue;
        WriteToStream(stream, KeepAlive::Comment());
        form_.WaitForSendComplete(stream.sock->Index());
    }
    if (!open) keepAlive_.Pause();
}
