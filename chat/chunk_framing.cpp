#include "chat/chunk_framing.h"

#include <algorithm>

std::string_view ChunkFraming::Frame(std::string_view data, std::string& framed) {
    if (data.size() <= kChunkSize - written_) {
        written_ += data.size();
        return data;
    }
    framed.clear();
    framed.reserve(data.size() + (data.size() / kChunkSize + 1) * kNextChunk.size());
    while (!data.empty()) {
        if (written_ == kChunkSize) {
            framed += kNextChunk;
            written_ = 0;
        }
        const size_t take = std::min(kChunkSize - written_, data.size());
        framed.append(data.substr(0, take));
        written_ += take;
        data.remove_prefix(take);
    }
    return framed;
}

std::string ChunkFraming::Ending() const {
    // Blanks are harmless in the page; the chunk must hold exactly what its size line says.
    return std::string(kChunkSize - written_, ' ') + "\r\n0\r\n\r\n";
}
