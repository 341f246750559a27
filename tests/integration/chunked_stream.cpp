#include "chunked_stream.h"

#include <charconv>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLongestSizeLine = 64;

std::chrono::milliseconds Until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Client::End ChunkedStream::Fail(std::string fault) {
    if (fault_.empty()) fault_ = std::move(fault);
    return Client::End::Reset;
}

Client::End ChunkedStream::Pull(Clock::time_point deadline) {
    if (!fault_.empty()) return Client::End::Reset;
    if (terminated_) {
        const Client::Reply after = client_.ReadSome(1, Until(deadline));
        if (after.end == Client::End::Data) return Fail("data after the last chunk");
        return after.end;
    }
    if (left_ > 0) {
        const Client::Reply some = client_.ReadSome(left_, Until(deadline));
        if (some.end == Client::End::Eof) return Fail("the stream ended inside a chunk");
        left_ -= some.data.size();
        decoded_ += some.data;
        return some.end;
    }
    // The chunk's end and the next size line, a byte at a time: a proxy sends each chunk when it
    // has it, so a read may end between the two, and what came of them is kept for the next read.
    while (framing_.size() <= 2 || !framing_.ends_with("\r\n")) {
        if (framing_.size() >= 2 && !framing_.starts_with("\r\n"))
            return Fail("a chunk holds more than its size line said");
        if (framing_.size() > kLongestSizeLine) return Fail("bad size line: " + framing_);
        const Client::Reply some = client_.ReadSome(1, Until(deadline));
        if (some.end == Client::End::Eof)
            return Fail(framing_.size() < 2 ? "no chunk end" : "no size line after a chunk");
        if (some.end != Client::End::Data) return some.end;
        framing_ += some.data;
    }
    const std::string sizeLine = std::exchange(framing_, {}).substr(2);
    size_t size = 0;
    const char* first = sizeLine.data();
    const char* last = first + sizeLine.size() - 2;
    const auto parsed = std::from_chars(first, last, size, 16);
    if (parsed.ec != std::errc() || parsed.ptr != last) return Fail("bad size line: " + sizeLine);
    ++chunks_;
    if (size > 0) {
        left_ = size;
        return Client::End::Data;
    }
    const Client::Reply trailer = client_.ReadExactly(2, Until(deadline));
    if (trailer.data != "\r\n") return Fail("no empty line after the last chunk");
    terminated_ = true;
    return Client::End::Data;
}

Client::Reply ChunkedStream::ReadThrough(std::string_view delimiter, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Client::Reply reply;
    size_t found;
    while ((found = decoded_.find(delimiter)) == std::string::npos) {
        reply.end = Pull(deadline);
        if (reply.end != Client::End::Data || (terminated_ && decoded_.find(delimiter) == std::string::npos)) {
            if (terminated_) reply.end = Client::End::Eof;
            reply.data = std::exchange(decoded_, {});
            return reply;
        }
    }
    const size_t take = found + delimiter.size();
    reply.data = decoded_.substr(0, take);
    decoded_.erase(0, take);
    reply.end = Client::End::Data;
    return reply;
}

Client::Reply ChunkedStream::ReadToEof(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Client::Reply reply;
    while ((reply.end = Pull(deadline)) == Client::End::Data) {
    }
    reply.data = std::exchange(decoded_, {});
    return reply;
}

Client::Reply ChunkedStream::ReadFor(std::chrono::milliseconds span) { return ReadToEof(span); }
