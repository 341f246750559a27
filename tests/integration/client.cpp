/*
 * Moves bytes between a test and the server over one blocking socket, and turns them into replies
 * that also say how the read ended. Connect comes first; then Send writes straight to the socket,
 * while reads take from buffer_, which Fill extends by one recv at a time until the call's
 * deadline. An end or reset, once seen, is kept in eof_ and reset_, so later reads get what is
 * buffered and the same ending. Close wipes this state, which lets the object connect again.
 */
#include "client.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Client::~Client() { Close(); }

// The source is left with -1, so its destructor cannot close the descriptor that now belongs here.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_),
      reset_(other.reset_) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        // Overwriting fd_ without this would leak the connection held so far.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
        reset_ = other.reset_;
    }
    return *this;
}

bool Client::Connect(uint16_t port, const std::string& localAddress, int receiveBuffer) {
    Close();
    // Each Send is its own segment, so a test decides how a request is cut.
    fd_ = loopback::Connect(port, {localAddress, receiveBuffer, /*noDelay=*/true, /*nonBlocking=*/false});
    return fd_ >= 0;
}

bool Client::Send(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would by default end the test program. A send may take only part of the data; the rest
        // goes round again.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

void Client::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    eof_ = false;
    reset_ = false;
}

Client::End Client::Fill(Clock::time_point deadline) {
    if (reset_) return End::Reset;
    if (eof_) return End::Eof;
    for (;;) {
        // Worked out anew on each pass, so interruptions cannot stretch the limit. The cast drops
        // fractions: 0.9 ms left becomes 0 and counts as a timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return End::Timeout;
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return End::Timeout;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, size_t(n));
            return End::Data;
        }
        if (n == 0) {
            eof_ = true;
            return End::Eof;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        reset_ = true;
        return End::Reset;
    }
}

Client::Reply Client::ReadExactly(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Reply reply;
    while (buffer_.size() < n) {
        reply.end = Fill(deadline);
        if (reply.end != End::Data) break;
    }
    const size_t take = std::min(n, buffer_.size());
    reply.data = buffer_.substr(0, take);
    buffer_.erase(0, take);
    // When enough was buffered already, Fill never ran and end still holds its initial Timeout.
    if (take == n) reply.end = End::Data;
    return reply;
}

Client::Reply Client::ReadThrough(std::string_view delimiter, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Reply reply;
    size_t found;
    // Searches the whole buffer again after each arrival, so a delimiter split between two
    // arrivals is found.
    while ((found = buffer_.find(delimiter)) == std::string::npos) {
        reply.end = Fill(deadline);
        if (reply.end != End::Data) {
            reply.data = std::exchange(buffer_, {});
            return reply;
        }
    }
    const size_t take = found + delimiter.size();
    reply.data = buffer_.substr(0, take);
    buffer_.erase(0, take);
    reply.end = End::Data;
    return reply;
}

Client::Reply Client::ReadToEof(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Reply reply;
    while ((reply.end = Fill(deadline)) == End::Data) {
    }
    reply.data = std::exchange(buffer_, {});
    return reply;
}

Client::Reply Client::ReadFor(std::chrono::milliseconds span) { return ReadToEof(span); }

Client::Reply Client::ReadSome(size_t max, std::chrono::milliseconds limit) {
    Reply reply;
    reply.end = buffer_.empty() ? Fill(Clock::now() + limit) : End::Data;
    const size_t take = std::min(max, buffer_.size());
    reply.data = buffer_.substr(0, take);
    buffer_.erase(0, take);
    if (take > 0) reply.end = End::Data;
    return reply;
}

Client::Reply Exchange(uint16_t port, std::string_view request, const std::string& localAddress,
                       std::chrono::milliseconds limit) {
    Client client;
    // Failures come back as reply text, so a test comparing pages shows which step failed.
    if (!client.Connect(port, localAddress)) return {"<connect failed>", Client::End::Reset};
    if (!client.Send(request)) return {"<send failed>", Client::End::Reset};
    return client.ReadToEof(limit);
}
