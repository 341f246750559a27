// UniqueFd: the one owner of a file descriptor, closed when its owner lets it go. A descriptor
// that changes hands (an accepted connection to its slot, a closed slot's socket to the lingering
// close) moves; one that must leave for a caller that speaks raw descriptors is Release()d.
#pragma once

#include <unistd.h>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives the descriptor up without closing it; this owner holds none afterwards.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    // Closes what is held (closing also takes a socket out of every epoll set) and holds `fd`.
    void Reset(int fd = -1) {
        // Linux frees the descriptor even when close fails, so a failed close is not retried.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
