// KeepAlive: keeps quiet message streams open through reverse proxies and NAT routers, which cut
// or forget a connection that has carried nothing for a while (nginx after 60 s by default). A
// stream that has carried nothing for the interval gets a few invisible bytes, an HTML comment,
// written into its chunk exactly as a chat line is, so the chunked framing stays valid.
//
// One coarse timer serves the whole room, whatever its size: a sweep every fifth of the interval
// looks at the open streams and writes only where the last write is older than the interval, so a
// stream stays quiet between one and 1.2 intervals. A write asks no clock: it only records the
// number of the current sweep, so a post into ten thousand streams costs nothing more. The sweeps
// run only while a stream is open.
#pragma once

#include "base/limits_table.h"
#include "net/output_queue.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

class KeepAlive {
public:
    static constexpr std::chrono::milliseconds kInterval = DefaultMillisecondsOf(Limit::KeepAlive);
    static constexpr int kSweepsPerInterval = 5;

    // What a quiet stream gets: a comment and a line end, which no page shows.
    static const SharedText& Comment();

    // `sweep` runs every fifth of `interval` while streams are open; it asks Quiet() of each.
    KeepAlive(std::chrono::milliseconds interval, std::function<void()> sweep);

    // Something went into the stream on connection slot `slot`.
    void Wrote(int16_t slot);
    // The stream on `slot` has carried nothing for the interval.
    bool Quiet(int16_t slot) const;
    // A stream was opened on `slot` (its opening counts as a write): the sweeps run.
    void StreamOpened(int16_t slot);
    // No stream is open: the sweeps stop until the next one opens.
    void Pause() { timer_.stop(); }
    bool Sweeping() const { return timer_.isActive(); }

private:
    QTimer timer_;
    uint32_t sweeps_ = 0;
    uint32_t quietSweeps_ = kSweepsPerInterval;  // whole sweeps that make up the interval
    std::vector<uint32_t> lastWrite_;  // by slot: the sweep count when its stream was last written
};
