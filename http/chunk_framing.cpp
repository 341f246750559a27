/*
 * Builds the three framing texts once, at start-up, for the streams to share.
 */
#include "http/chunk_framing.h"

#include <algorithm>

namespace {

const SharedText kNextChunkText = std::make_shared<const std::string>(ChunkFraming::kNextChunk);
const SharedText kBlanks = std::make_shared<const std::string>(ChunkFraming::kChunkSize, ' ');
// The first line break ends the open chunk, which must be full by then.
const SharedText kLastChunk = std::make_shared<const std::string>("\r\n0\r\n\r\n");

}  // namespace

const SharedText& ChunkFraming::NextChunkText() { return kNextChunkText; }

const SharedText& ChunkFraming::Blanks() { return kBlanks; }

const SharedText& ChunkFraming::LastChunk() { return kLastChunk; }
