#include "chat/chunk_framing.h"

#include <algorithm>

namespace {

const SharedText kNextChunkText = std::make_shared<const std::string>(ChunkFraming::kNextChunk);
// One full chunk long, so a prefix of it fills any remainder.
const SharedText kBlanks = std::make_shared<const std::string>(ChunkFraming::kChunkSize, ' ');
// The first CRLF ends the filled chunk's data.
const SharedText kLastChunk = std::make_shared<const std::string>("\r\n0\r\n\r\n");

}  // namespace

const SharedText& ChunkFraming::NextChunkText() { return kNextChunkText; }

void ChunkFraming::Ending(std::vector<Piece>& pieces) const {
    // Blanks are harmless in the page; the chunk must hold exactly what its size line says.
    pieces.push_back(Piece{kBlanks, 0, kChunkSize - written_});
    pieces.push_back(WholePiece(kLastChunk));
}
