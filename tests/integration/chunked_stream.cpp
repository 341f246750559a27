/*
 * Decodes the chunked bytes a client receives and hands the text out up to a delimiter or the end.
 * Reads go through Pull, which appends payload to decoded_; text past a delimiter waits there for
 * the next call.
 */
#include "chunked_stream.h"

#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// At least 1 ms, so a deadline already passed still allows one brief read.
std::chrono::milliseconds Until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Client::End ChunkedStream::Pull(Clock::time_point deadline) {
    if (decoder_.Malformed()) return Client::End::Reset;
    // Never more than the decoder wants, so that a read ends where the stream's framing does and
    // nothing after the last chunk is taken unseen.
    const Client::Reply some = client_.ReadSome(decoder_.Wanted(), Until(deadline));
    // A close the decoder cannot accept at this point is reported as Reset, like broken framing.
    if (some.end == Client::End::Eof) {
        decoder_.End();
        return decoder_.Malformed() ? Client::End::Reset : Client::End::Eof;
    }
    if (some.end != Client::End::Data) return some.end;
    if (!decoder_.Take(some.data, [&](std::string_view payload) { decoded_ += payload; })) return Client::End::Reset;
    return Client::End::Data;
}

Client::Reply ChunkedStream::ReadThrough(std::string_view delimiter, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Client::Reply reply;
    size_t found;
    while ((found = decoded_.find(delimiter)) == std::string::npos) {
        reply.end = Pull(deadline);
        // One Pull may bring both delimiter and terminator: the loop then goes round again and
        // finds the delimiter. Without it, a terminated stream gives Eof even while the connection
        // is open.
        if (reply.end != Client::End::Data || (Terminated() && decoded_.find(delimiter) == std::string::npos)) {
            if (Terminated()) reply.end = Client::End::Eof;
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
    // Termination alone does not stop this; the connection must end or time run out.
    while ((reply.end = Pull(deadline)) == Client::End::Data) {
    }
    reply.data = std::exchange(decoded_, {});
    return reply;
}

Client::Reply ChunkedStream::ReadFor(std::chrono::milliseconds span) { return ReadToEof(span); }
