// SocketLimits: the time and size limits that guard the server's connections against peers that
// would hold them for ever. The defaults are the server's; tests set short ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

struct SocketLimits {
    // A connection that has not delivered its request line by then is closed.
    std::chrono::milliseconds requestDeadline{20000};
    // Queued output that makes no progress for this long cuts its reader off.
    std::chrono::milliseconds stallLimit{30000};
    // A backlog of sends past this cuts its reader off.
    size_t outputLimit = size_t(1) << 20;
    // After a reply has gone out, what the peer still sends is read and dropped this long.
    std::chrono::milliseconds lingerLimit{3000};
    // A pause in accepting when descriptors run out.
    std::chrono::milliseconds acceptRetry{100};
    // Descriptors left unused below the process's limit; connections wait in the backlog.
    int descriptorReserve = 32;
    // Connections one peer address may hold at once; 0 for no limit.
    int maxPerAddress = 256;
};

// Where the socket layer reports what an operator should hear of: refusals at a limit,
// deadlines and cut-offs. One line each, without its line end.
using NoticeSink = std::function<void(std::string_view line)>;
