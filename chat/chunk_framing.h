// ChunkFraming: keeps a message stream valid chunked HTTP for ever. The stream opens one chunk
// of 0xFFFF bytes; this counts what has been written into the open chunk, and when data would run
// past its end it fills the chunk exactly, closes it and opens the next one of the same size, so
// a line may be split across chunks and a line longer than a chunk spans several. The line's
// bytes are built once per post; only this framing is per stream, and in the common case (the
// line fits the open chunk) the line goes out as it is, without a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ChunkFraming {
public:
    static constexpr size_t kChunkSize = 0xFFFF;
    // Between two chunks: the end of the full one and the size line of the next.
    static constexpr std::string_view kNextChunk = "\r\nFFFF\r\n";

    // `written`: what the stream's opening put into its first chunk.
    explicit ChunkFraming(size_t written = 0) : written_(written) {}

    // The bytes that carry `data` on the wire: `data` itself when it fits the open chunk,
    // otherwise the framed bytes, built in `framed`.
    std::string_view Frame(std::string_view data, std::string& framed);
    // The bytes that fill the open chunk with blanks, close it and end the response.
    std::string Ending() const;

private:
    size_t written_;
};
