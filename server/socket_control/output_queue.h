// OutputQueue: what a socket could not hand to the system yet, in order. A send first writes what
// the system takes at once; only the rest is copied in here, and it is written out as the socket
// becomes writable again.
#pragma once

#include <deque>
#include <string>
#include <string_view>

class OutputQueue {
public:
    enum class Result { Drained, Pending, Failed };

    bool Empty() const { return chunks_.empty(); }
    size_t Bytes() const { return bytes_; }
    void Append(std::string_view data);
    void Clear();

    // Writes as much as the descriptor takes; `progress` tells whether anything went out.
    Result WriteTo(int fd, bool& progress);

private:
    std::deque<std::string> chunks_;
    size_t offset_ = 0;  // into the first chunk
    size_t bytes_ = 0;
};
