// The message stream as a client sees it on the wire: the opening bytes every stream starts
// with, the shape of a chat line, and a strict decoder of the chunked body. The tests and the
// benchmarks state these facts here, apart from the server's own code, so that a test comparing
// the two catches a change on either side.
//
// Limits: header only, no I/O; the decoder works on the bytes it is given and keeps the first
// framing fault it meets, so a caller decides whether a fault fails a test or ends a run.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wire {

// The reply's header and the size line of the first chunk, which the server keeps open.
constexpr std::string_view kStreamHeader =
    "HTTP/1.1 200 OK\r\n"
    "Keep-Alive: timeout 15, Max = 99\r\n"
    "Connection: Keep-Alive\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: text/html\r\n"
    "X-Accel-Buffering: no\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "FFFF\r\n";
constexpr size_t kFirstChunkSize = 0xFFFF;
constexpr std::string_view kBodyTag = "<html><body bgcolor=black text=white>";
// After the body tag: the page's style, the scroller and the element of the lines, padded with
// blanks to 200 bytes.
constexpr std::string_view kOpeningStyle =
    "<style>#s{height:100%;overflow:auto;display:flex;flex-flow:column-reverse;font:15px system-ui;color:#e6e6e6;"
    "word-wrap:anywhere}#s>*{margin:-1em 0 auto}</style><div id=s tabindex=0 role=log><div>      \r\n";
static_assert(kBodyTag.size() + kOpeningStyle.size() == 37 + 202);

// Everything a stream sends before its first chat line.
inline const std::string kStreamOpening =
    std::string(kStreamHeader).append(kBodyTag).append(kOpeningStyle);
// What the opening leaves of the first chunk for the lines that follow.
constexpr size_t kLeftAfterOpening = kFirstChunkSize - kBodyTag.size() - kOpeningStyle.size();

// Every line the room posts comes in a chunk that starts with its number's marker, "<!--line:N-->",
// followed by the line's bytes; "<!--delete:N-->" CR LF takes line N back. Numbers increase and are
// unique in the room.
constexpr std::string_view kLineMarkStart = "<!--line:";
constexpr std::string_view kDeleteMarkStart = "<!--delete:";
constexpr std::string_view kMarkEnd = "-->";

inline std::string LineMark(int64_t number) {
    return std::string(kLineMarkStart).append(std::to_string(number)).append(kMarkEnd);
}
inline std::string DeleteMark(int64_t number) {
    return std::string(kDeleteMarkStart).append(std::to_string(number)).append(kMarkEnd).append("\r\n");
}

// The number of the line marker that `text` starts with, and the bytes after it; nullopt when it
// starts with none.
inline std::optional<std::pair<int64_t, std::string_view>> SplitLineMark(std::string_view text) {
    if (!text.starts_with(kLineMarkStart)) return std::nullopt;
    const char* first = text.data() + kLineMarkStart.size();
    int64_t number = 0;
    const auto parsed = std::from_chars(first, text.data() + text.size(), number);
    if (parsed.ec != std::errc() || number <= 0) return std::nullopt;
    const std::string_view rest = text.substr(size_t(parsed.ptr - text.data()));
    if (!rest.starts_with(kMarkEnd)) return std::nullopt;
    return std::pair{number, rest.substr(kMarkEnd.size())};
}

// A chat line: kLineStart, the time of day, ") ", then "USER ACTION WHOTO : SAYS" and kLineEnd.
// A participant's "<br>" arrives escaped, so kLineEnd cannot end a line early.
constexpr std::string_view kLineStart = "<br></a>(";
constexpr std::string_view kLineEnd = "<br>\r\n\r\n";
// Between the poster and the text of a line said to everyone.
constexpr std::string_view kSaysAll = " says all : ";

inline std::string ChatLine(std::string_view time, std::string_view user, std::string_view action,
                            std::string_view whoTo, std::string_view says) {
    std::string line(kLineStart);
    line.append(time).append(") ").append(user).append(" ").append(action).append(" ");
    return line.append(whoTo).append(" : ").append(says).append(kLineEnd);
}

// The parts of a line said to everyone, "<br></a>(TIME) USER says all : SAYS", given without its
// kLineEnd.
struct SaidToAll {
    std::string_view time, user, says;
};

// False for any other line.
inline bool SplitSaidToAll(std::string_view line, SaidToAll& parts) {
    if (!line.starts_with(kLineStart)) return false;
    const size_t close = line.find(") ", kLineStart.size());
    if (close == std::string_view::npos) return false;
    const size_t says = line.find(kSaysAll, close + 2);
    if (says == std::string_view::npos) return false;
    parts.time = line.substr(kLineStart.size(), close - kLineStart.size());
    parts.user = line.substr(close + 2, says - close - 2);
    parts.says = line.substr(says + kSaysAll.size());
    return true;
}

// A strict decoder of a chunked body, fed as the bytes arrive: every chunk must hold exactly what
// its size line says and be closed by CR LF, and the body ends only with the last, empty chunk
// and the empty line after it. Bytes may come in any pieces, a chunk's framing split too. The
// first fault ends the decoding and is kept.
class ChunkDecoder {
public:
    static constexpr size_t kLongestSizeLine = 64;

    // `leftInChunk`: what is left of the chunk the decoding starts inside (0: at a chunk's end).
    explicit ChunkDecoder(size_t leftInChunk) : left_(leftInChunk) {}

    // Decodes `data`, handing each run of payload to `payload(std::string_view)`; false once the
    // framing is at fault. Anything after the last chunk is a fault.
    template <class Payload>
    bool Take(std::string_view data, Payload&& payload) {
        while (!data.empty() && fault_.empty()) {
            if (terminated_) return Fail("data after the last chunk");
            if (left_ > 0) {
                const size_t take = std::min(left_, data.size());
                payload(data.substr(0, take));
                left_ -= take;
                data.remove_prefix(take);
                continue;
            }
            TakeFraming(data.front());
            data.remove_prefix(1);
        }
        return fault_.empty();
    }

    // The most bytes that the decoder can take next without going past a chunk's framing: the
    // rest of the chunk, or one byte of the framing.
    size_t Wanted() const { return left_ > 0 ? left_ : 1; }
    // The size line of the last, empty chunk came.
    bool LastChunk() const { return lastChunk_; }
    // The last chunk and the empty line after it came.
    bool Terminated() const { return terminated_; }
    bool Malformed() const { return !fault_.empty(); }
    const std::string& Fault() const { return fault_; }
    // The chunks begun, the one the decoding started in included.
    size_t Chunks() const { return chunks_; }

    // The stream ended here: a fault unless the body was terminated.
    void End() {
        if (terminated_) return;
        if (lastChunk_) Fail("no empty line after the last chunk");
        else if (left_ > 0) Fail("the stream ended inside a chunk");
        else Fail(framing_.size() < 2 ? "no chunk end" : "no size line after a chunk");
    }

    bool Fail(std::string fault) {
        if (fault_.empty()) fault_ = std::move(fault);
        return false;
    }

private:
    // One byte of the CR LF that closes a chunk and the next size line, or of the empty line
    // after the last chunk.
    void TakeFraming(char c) {
        framing_ += c;
        if (lastChunk_) {
            if (framing_.size() < 2) return;
            if (framing_ != "\r\n") Fail("no empty line after the last chunk");
            else terminated_ = true;
            return;
        }
        if (framing_.size() >= 2 && !framing_.starts_with("\r\n")) {
            Fail("a chunk holds more than its size line said");
            return;
        }
        if (framing_.size() <= 2 || !framing_.ends_with("\r\n")) {
            if (framing_.size() > kLongestSizeLine) Fail("bad size line: " + framing_);
            return;
        }
        const std::string sizeLine = std::exchange(framing_, {}).substr(2);
        size_t size = 0;
        const char* first = sizeLine.data();
        const char* last = first + sizeLine.size() - 2;
        const auto parsed = std::from_chars(first, last, size, 16);
        if (parsed.ec != std::errc() || parsed.ptr != last) {
            Fail("bad size line: " + sizeLine);
            return;
        }
        ++chunks_;
        left_ = size;
        lastChunk_ = size == 0;
    }

    size_t left_;
    std::string framing_;  // what came of a chunk's end and the next size line
    std::string fault_;
    bool lastChunk_ = false;
    bool terminated_ = false;
    size_t chunks_ = 1;
};

}  // namespace wire
