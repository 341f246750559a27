// SocketLimits: the time and size limits that guard the server's connections against peers that
// would hold them for ever, and the socket layer's fixed limits beside them. The defaults of the
// options are rows of the limits table (base/limits_table.h); tests set short ones.
#pragma once

#include "base/limits_table.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

// Request text a connection keeps; past it the rest is noted and dropped, so memory stays bounded
// whatever a peer sends. The string cursor cuts the request, so this is the cursor's range
// (text/strings.h); parse_request.cpp asserts that the two agree.
inline constexpr size_t kRequestInputLimit = 32767;
// Bytes asked of the system per read; a shorter read means the socket has nothing more for now.
inline constexpr size_t kReadChunk = 16384;
// Reads per wake-up of one connection, so one flooding peer cannot starve the others.
inline constexpr int kReadsPerWakeUp = 4;
// Reads per wake-up of a closing connection: what it sends is only dropped, so it may take more.
inline constexpr int kLingerReadsPerWakeUp = 8;
// How often closing connections are looked at for their deadlines; a coarse timer, since a
// closing connection being a little late costs only its descriptor.
inline constexpr std::chrono::milliseconds kLingerSweep{500};
// The kernel's queue of connections not yet accepted; what waits for descriptors waits there.
inline constexpr int kListenBacklog = 1024;
// Accepted per wake-up, so a flood of connections cannot starve the open ones.
inline constexpr int kAcceptBurst = 64;
// A pause in accepting when descriptors run out, instead of spinning on the pending connections.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};
// A listener that gives way (Listener::GiveWay) looks again after kGiveWayPause, and gives way for
// at most kGiveWayLimit before it accepts what still waits.
inline constexpr std::chrono::milliseconds kGiveWayPause{1};
inline constexpr std::chrono::milliseconds kGiveWayLimit{5};

struct SocketLimits {
    // A connection that has not delivered its request line by then is closed.
    std::chrono::milliseconds requestDeadline = DefaultMillisecondsOf(Limit::RequestDeadline);
    // Queued output that makes no progress for this long cuts its reader off.
    std::chrono::milliseconds stallLimit = DefaultMillisecondsOf(Limit::StallLimit);
    // A backlog of sends past this, its bytes and their bookkeeping (output_queue.h), cuts its
    // reader off: 1 MiB holds a replayed history and many lines of a busy room, and a thousand
    // such readers still fit in a gigabyte.
    size_t outputLimit = size_t(1) << 20;
    // After a reply has gone out, what the peer still sends is read and dropped this long, so
    // unread input cannot reset the connection before the reply is read.
    std::chrono::milliseconds lingerLimit{3000};
    // Descriptors left unused below the process's limit, for the logs, the store and the
    // toolkit; connections wait in the backlog.
    int descriptorReserve = 32;
    // Connections one peer address may hold at once; 0 for no limit.
    int maxPerAddress = DefaultOf(Limit::MaxPerAddress);
};

// Where the socket layer reports what an operator should hear of: refusals at a limit,
// deadlines and cut-offs. One line each, without its line end.
using NoticeSink = std::function<void(std::string_view line)>;
