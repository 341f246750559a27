#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

sockaddr_in Address(const std::string& text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    return address;
}

namespace {

int Fail(int fd) {
    // close may overwrite errno, and the caller needs the reason of the call that failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

int Connect(uint16_t port, const ConnectOptions& options) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const int one = 1;
    if (options.noDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connecting because the TCP handshake settles the window scale from the buffer
    // size.
    if (options.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    if (!options.localAddress.empty()) {
        const sockaddr_in local = Address(options.localAddress, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fail(fd);
    }
    const sockaddr_in server = Address("127.0.0.1", port);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && !(options.nonBlocking && errno == EINPROGRESS)) return Fail(fd);
    return fd;
}

bool Pair(int& client, int& server, const ConnectOptions& options) {
    client = server = -1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address = Address("127.0.0.1", 0);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose; getsockname then writes the chosen port into the same
    // address.
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 1) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) client = Connect(ntohs(address.sin_port), options);
    // One thread can do both ends, since the kernel completes the handshake from the listen queue.
    // The listener blocks, so accept4 waits for a client still connecting.
    if (client >= 0) server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    // Without a server end the client is closed too, so a failure leaves both at -1.
    if (server < 0 && client >= 0) {
        ::close(client);
        client = -1;
    }
    return server >= 0;
}

}  // namespace loopback
