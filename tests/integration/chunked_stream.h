// ChunkedStream: the test's reader of a message stream, past its opening bytes, through the
// strict chunked decoder of stream_wire.h: every chunk must hold exactly what its size line says
// and be closed by CR LF, and the stream may end only with the last, empty chunk. Reads give the
// decoded text; a framing fault marks the stream malformed and ends every read. A read may end
// anywhere, between chunks too (a proxy sends each chunk as it comes), and the next read goes on
// from there.
#pragma once

#include "client.h"
#include "stream_wire.h"

#include <chrono>
#include <string>
#include <string_view>

class ChunkedStream {
public:
    // `leftInChunk`: what the opening left of the first chunk.
    ChunkedStream(Client client, size_t leftInChunk) : client_(std::move(client)), decoder_(leftInChunk) {}

    Client::Reply ReadThrough(std::string_view delimiter, std::chrono::milliseconds limit = Client::kReadLimit);
    Client::Reply ReadFor(std::chrono::milliseconds span);
    Client::Reply ReadToEof(std::chrono::milliseconds limit = Client::kReadLimit);

    // The last chunk came, with nothing after it.
    bool Terminated() const { return decoder_.Terminated(); }
    bool Malformed() const { return decoder_.Malformed(); }
    const std::string& Fault() const { return decoder_.Fault(); }
    size_t Chunks() const { return decoder_.Chunks(); }
    void Close() { client_.Close(); }

private:
    // Decodes what arrives next into decoded_.
    Client::End Pull(std::chrono::steady_clock::time_point deadline);

    Client client_;
    wire::ChunkDecoder decoder_;
    std::string decoded_;
};
