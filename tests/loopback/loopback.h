// Loopback connections for the tests and the benchmarks: one place that opens a TCP socket to a
// server on 127.0.0.1, with the few settings a test or a load tool needs, and that makes a
// connected pair of loopback sockets. Plain POSIX, no Qt, no exceptions: a failure is -1 with
// errno set, for the caller to report in its own way.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace loopback {

struct ConnectOptions {
    std::string localAddress;  // bind here first, for example 127.0.0.2; empty: the system picks
    int receiveBuffer = 0;     // SO_RCVBUF before connecting (a small one makes a slow reader)
    bool noDelay = false;      // each send its own segment
    // Return at once with the connection under way (the caller waits for writability); otherwise
    // the connect completes first and the socket stays blocking.
    bool nonBlocking = false;
};

sockaddr_in Address(const std::string& text, uint16_t port);

// A socket connected, or connecting, to 127.0.0.1:port; -1 with errno set when that fails.
int Connect(uint16_t port, const ConnectOptions& options = {});

// Both ends of a fresh loopback connection: `client` connected with `options`, `server` accepted
// (non-blocking).
bool Pair(int& client, int& server, const ConnectOptions& options = {});

}  // namespace loopback
