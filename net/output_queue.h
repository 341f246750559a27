// OutputQueue: what a socket has not handed to the system yet, in order, as pieces. A piece is a
// stretch of a shared, immutable text, so a chat line queued behind ten thousand slow streams is
// held once, not once per stream; text of the socket's own is copied into a piece of its own.
// Everything queued goes out with as few system calls as the system allows: one gathering write
// of up to kGather pieces at a time. What the queue holds in memory is its bytes and, for each
// piece, its bookkeeping: a stream that reads nothing holds the lines the others have long let go
// of, each in an allocation of its own, so a queue of short lines costs several times its bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

using SharedText = std::shared_ptr<const std::string>;

struct Piece {
    SharedText text;
    size_t offset = 0;
    size_t size = 0;

    std::string_view View() const { return std::string_view(*text).substr(offset, size); }
};

// A piece covering the whole text.
inline Piece WholePiece(SharedText text) {
    const size_t size = text->size();
    return Piece{std::move(text), 0, size};
}

class OutputQueue {
public:
    enum class Result { Drained, Pending, Failed };
    struct Written {
        Result result;
        bool progress = false;  // anything went out
        int error = 0;          // Failed: the errno of the write
    };
    static constexpr int kGather = 64;
    static constexpr size_t kKeptPieces = 4;
    // What a queued piece holds beyond its bytes, at most: its place in the queue (which may have
    // twice the room it uses), and the shared text's count, string and allocation when it is the
    // last to hold it.
    static constexpr size_t kPieceOverhead = 2 * sizeof(Piece) + 96;

    bool Empty() const { return head_ == pieces_.size(); }
    size_t Bytes() const { return bytes_; }
    // The memory the queue holds for what it has not written: what the output limit counts.
    size_t Cost() const { return bytes_ + (pieces_.size() - head_) * kPieceOverhead; }
    // Copies the text into a piece of its own.
    void Append(std::string_view data);
    void Append(Piece piece);
    void Clear();

    // Writes as much as the descriptor takes.
    [[nodiscard]] Written WriteTo(int fd);

private:
    std::vector<Piece> pieces_;
    size_t head_ = 0;   // pieces before it have gone out
    size_t offset_ = 0;  // into the head piece
    size_t bytes_ = 0;
};
