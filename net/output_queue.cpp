#include "net/output_queue.h"

#include "net/would_block.h"

#include <sys/socket.h>
#include <sys/uio.h>

void OutputQueue::Append(std::string_view data) {
    if (data.empty()) return;
    Append(WholePiece(std::make_shared<const std::string>(data)));
}

void OutputQueue::Append(Piece piece) {
    if (piece.size == 0) return;
    bytes_ += piece.size;
    pieces_.push_back(std::move(piece));
}

void OutputQueue::Clear() {
    pieces_.clear();
    // A stream keeps room for a few pieces, the usual turn's worth, and gives back more.
    if (pieces_.capacity() > kKeptPieces) pieces_.shrink_to_fit();
    head_ = 0;
    offset_ = 0;
    bytes_ = 0;
}

OutputQueue::Written OutputQueue::WriteTo(int fd) {
    bool progress = false;
    while (!Empty()) {
        iovec parts[kGather];
        int count = 0;
        size_t asked = 0;
        for (size_t i = head_; i < pieces_.size() && count < kGather; ++i, ++count) {
            const std::string_view view = pieces_[i].View().substr(i == head_ ? offset_ : 0);
            parts[count] = iovec{const_cast<char*>(view.data()), view.size()};
            asked += view.size();
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (WouldBlock()) return {Result::Pending, progress};
            return {Result::Failed, progress, errno};
        }
        progress = progress || n > 0;
        bytes_ -= size_t(n);
        size_t left = size_t(n);
        while (left > 0) {
            const size_t rest = pieces_[head_].size - offset_;
            if (left < rest) {
                offset_ += left;
                break;
            }
            left -= rest;
            pieces_[head_].text.reset();  // let the shared text go as soon as this socket is done
            ++head_;
            offset_ = 0;
        }
        if (head_ > kGather && head_ * 2 > pieces_.size()) {
            pieces_.erase(pieces_.begin(), pieces_.begin() + ptrdiff_t(head_));
            head_ = 0;
        }
        // A short write means the system's buffer is full: the socket says when to go on.
        if (size_t(n) < asked) return {Result::Pending, progress};
    }
    Clear();
    return {Result::Drained, progress};
}
