#include "chat/chunk_framing.h"

#include <algorithm>

namespace {

const SharedText kNextChunkText = std::make_shared<const std::string>(ChunkFraming::kNextChunk);
const SharedText kBlanks = std::make_shared<const std::string>(ChunkFraming::kChunkSize, ' ');
const SharedText kLastChunk = std::make_shared<const std::string>("\r\n0\r\n\r\n");

}  // namespace

void ChunkFraming::Frame(const SharedText& data, std::vector<Piece>& pieces) {
    size_t offset = 0;
    while (offset < data->size()) {
        if (written_ == kChunkSize) {
            pieces.push_back(WholePiece(kNextChunkText));
            written_ = 0;
        }
        const size_t take = std::min(kChunkSize - written_, data->size() - offset);
        pieces.push_back(Piece{data, offset, take});
        written_ += take;
        offset += take;
    }
}

void ChunkFraming::Ending(std::vector<Piece>& pieces) const {
    // Blanks are harmless in the page; the chunk must hold exactly what its size line says.
    pieces.push_back(Piece{kBlanks, 0, kChunkSize - written_});
    pieces.push_back(WholePiece(kLastChunk));
}
