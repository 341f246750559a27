// ChunkFraming: keeps a message stream valid chunked HTTP for ever. The stream opens one chunk
// of 0xFFFF bytes; this counts what has been written into the open chunk, and when data would run
// past its end it fills the chunk exactly, closes it and opens the next one of the same size, so
// a line may be split across chunks and a line longer than a chunk spans several. The line's
// bytes are built once per post and shared by every stream; only this framing is per stream: a
// line becomes pieces of the shared text with the shared chunk boundary between them.
#pragma once

#include "net/output_queue.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ChunkFraming {
public:
    static constexpr size_t kChunkSize = 0xFFFF;
    // Between two chunks: the end of the full one and the size line of the next.
    static constexpr std::string_view kNextChunk = "\r\nFFFF\r\n";

    // `written`: what the stream's opening put into its first chunk.
    ChunkFraming() = default;
    explicit ChunkFraming(size_t written) : written_(written) {}

    // Hands `sink` the pieces that carry `data` on the wire, in order; usually just one.
    template <class Sink>
    void Frame(const SharedText& data, Sink&& sink) {
        size_t offset = 0;
        while (offset < data->size()) {
            if (written_ == kChunkSize) {
                sink(WholePiece(NextChunkText()));
                written_ = 0;
            }
            const size_t take = std::min(kChunkSize - written_, data->size() - offset);
            sink(Piece{data, offset, take});
            written_ += take;
            offset += take;
        }
    }
    // Counts `size` bytes as written when they fit in the open chunk as they stand, so that pieces
    // framed once can go to every stream with room for them; false, and nothing counted, otherwise.
    bool TakeWithin(size_t size) {
        if (size > kChunkSize - written_) return false;
        written_ += size;
        return true;
    }
    // Hands `sink` the bytes that fill the open chunk with blanks, close it and end the response;
    // the blanks are one shared text, so ending a stream copies nothing.
    template <class Sink>
    void Ending(Sink&& sink) const {
        sink(Piece{Blanks(), 0, kChunkSize - written_});
        sink(WholePiece(LastChunk()));
    }

private:
    static const SharedText& NextChunkText();
    static const SharedText& Blanks();
    static const SharedText& LastChunk();

    size_t written_ = 0;
};
