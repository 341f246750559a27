#include "http/parse_request.h"

#include "net/socket_limits.h"
#include "text/cursor_errors.h"

// A connection keeps what the cursor can cut, and no more: a longer request text would fail every
// cut, and a shorter limit would refuse requests the cursor could serve.
static_assert(kRequestInputLimit == size_t(Strings::kMaxLength));

namespace {

std::string TrimSpaces(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitAtAmpersands(const std::string& query) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        pieces.push_back(query.substr(start, amp - start));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return pieces;
}

}  // namespace

namespace {

HttpRequest Cut(Strings& StrCursor, const std::string& raw, const std::string& address) {
    HttpRequest request;
    StrCursor.SetStrng(TrimSpaces(raw));
    request.RemoteAddress = address;
    request.Headers = HeaderLines(raw);
    request.Method = StrCursor.SubstringToChar(1, " ");
    const int x = StrCursor.IndexOf(" ", 1) + 2;
    const int y = StrCursor.NextIndexOf();
    request.Page = StrCursor.Substring(x, y);

    StrCursor.SetStrng(request.Page);
    const int q = StrCursor.IndexOf("?", 1);
    if (q > 0) {
        const int length = StrCursor.Length();
        request.Page = q > 1 ? StrCursor.SubstringToChar(1, "?") : std::string();
        request.Query = q < length ? StrCursor.ToEndOfStr(q + 1).AsText() : std::string();
        request.Params.emplace();
        if (!request.Query.empty()) *request.Params = SplitAtAmpersands(request.Query);
    }
    return request;
}

}  // namespace

std::optional<HttpRequest> ParseRequest(Strings& StrCursor, const std::string& raw, const std::string& address) {
    try {
        return Cut(StrCursor, raw, address);
    } catch (const CursorError&) {
        return std::nullopt;
    }
}

bool RequestLineComplete(std::string_view received) {
    const size_t start = received.find_first_not_of(" \r\n");
    return start != std::string_view::npos && received.find_first_of("\r\n", start) != std::string_view::npos;
}

namespace {

// Where the request line ends (its line-end character), or npos while it is not complete.
size_t RequestLineEnd(std::string_view received) {
    const size_t start = received.find_first_not_of(" \r\n");
    return start == std::string_view::npos ? start : received.find_first_of("\r\n", start);
}

// Past the line end at `at`: CR LF, or a bare LF or CR.
size_t PastLineEnd(std::string_view text, size_t at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    return at + 1;
}

// The header lines past the request line that ends at `lineEnd`: where they begin and end, and
// whether the empty line that closes them has come.
struct HeaderBlock {
    size_t begin = 0;
    size_t end = 0;
    bool ended = false;
};

HeaderBlock FindHeaderBlock(std::string_view received, size_t lineEnd) {
    HeaderBlock block;
    block.begin = PastLineEnd(received, lineEnd);
    size_t at = block.begin;
    while (at < received.size()) {
        const size_t end = received.find_first_of("\r\n", at);
        if (end == std::string_view::npos) break;
        if (end == at) {
            block.end = at;
            block.ended = true;
            return block;
        }
        at = PastLineEnd(received, end);
    }
    block.end = received.size();
    return block;
}

}  // namespace

bool RequestComplete(std::string_view received) {
    const size_t end = RequestLineEnd(received);
    if (end == std::string_view::npos) return false;
    if (received.substr(0, end).find(" HTTP/") == std::string_view::npos) return true;
    return FindHeaderBlock(received, end).ended;
}

std::string HeaderLines(std::string_view received) {
    const size_t end = RequestLineEnd(received);
    if (end == std::string_view::npos) return {};
    const HeaderBlock block = FindHeaderBlock(received, end);
    return std::string(received.substr(block.begin, block.end - block.begin));
}

size_t BodyStart(std::string_view received) {
    const size_t end = RequestLineEnd(received);
    if (end == std::string_view::npos) return end;
    const HeaderBlock block = FindHeaderBlock(received, end);
    return block.ended ? PastLineEnd(received, block.end) : std::string_view::npos;
}

void TakeFormBody(HttpRequest& request, std::string_view body) {
    request.Query = std::string(body);
    request.Params.emplace();
    if (!request.Query.empty()) *request.Params = SplitAtAmpersands(request.Query);
}
