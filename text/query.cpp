// GetParam, UrlDecode and their helpers.
//
// UrlDecode makes one pass from left to right: what an escape produces is never read again, so a
// value is decoded exactly once and a text of any shape costs time in proportion to its length.
#include "text/query.h"

#include <algorithm>

namespace {

constexpr size_t kLongestHead = 2;  // hexadecimal digits after a "%"

std::optional<int> HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return std::nullopt;
}

}  // namespace
std::optional<std::string> GetParam(const ParamList& params, std::string_view name) {
    if (!params) return std::nullopt;
    for (const std::string& param : *params) {
        const size_t equals = param.find('=');
        if (equals == std::string::npos) continue;
        if (std::string_view(param).substr(0, equals) == name) return param.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<char> HexToChar(std::string_view head) {
    if (head.empty() || head.size() > kLongestHead) return std::nullopt;
    int code = 0;
    for (const char c : head) {
        const std::optional<int> digit = HexDigitValue(c);
        if (!digit) return std::nullopt;
        code = code * 16 + *digit;
    }
    return static_cast<char>(code);
}

std::string_view CutEncoded(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    for (size_t back = 1; back <= kLongestHead && back <= end; ++back)
        if (text[end - back] == '%') {
            end -= back;
            break;
        }
    return text.substr(0, end);
}

std::string UrlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '+') {
            decoded += ' ';
            continue;
        }
        if (c != '%') {
            decoded += c;
            continue;
        }
        // The escape's digits: at most two, and never past the next "%".
        const size_t pieceEnd = std::min(text.find('%', at + 1), text.size());
        const std::string_view head = text.substr(at + 1, std::min(kLongestHead, pieceEnd - at - 1));
        if (const std::optional<char> byte = HexToChar(head)) {
            decoded += *byte;
            at += head.size();
        } else {
            decoded += '%';
        }
    }
    return decoded;
}

std::string UrlEncode(std::string_view text, std::string_view alsoKept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || std::string_view("-._~").find(c) != std::string_view::npos;
        if (unreserved || alsoKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}
