/*
 * Holds unsent output as chunks in order and writes it from the front. offset_ counts what has
 * gone out of the first chunk, and bytes_ what is unsent in all chunks.
 */
#include "server/socket_control/output_queue.h"

#include <cerrno>
#include <sys/socket.h>

void OutputQueue::Append(std::string_view data) {
    chunks_.emplace_back(data);
    bytes_ += data.size();
}

void OutputQueue::Clear() {
    chunks_.clear();
    offset_ = 0;
    bytes_ = 0;
}

OutputQueue::Result OutputQueue::WriteTo(int fd, bool& progress) {
    progress = false;
    while (!chunks_.empty()) {
        const std::string& chunk = chunks_.front();
        const ssize_t n = ::send(fd, chunk.data() + offset_, chunk.size() - offset_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Result::Pending;
            return Result::Failed;
        }
        progress = progress || n > 0;
        offset_ += size_t(n);
        bytes_ -= size_t(n);
        // After 4 bytes of a 10-byte chunk, offset_ is 4 and the next send starts there.
        if (offset_ == chunk.size()) {
            chunks_.pop_front();
            offset_ = 0;
        }
    }
    return Result::Drained;
}
