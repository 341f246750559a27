// Printable ASCII is by far the most common log text, so a line of it is copied without being
// decoded; only a line with some other byte goes through the UTF-8 decoder and ICU's character
// types.
#include "base/log_text.h"

#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool PrintableAscii(char c) { return c >= 0x20 && c < 0x7F; }

void AppendByteEscape(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

void AppendCodeEscape(std::string& out, char32_t c) {
    out += "\\u{";
    int digits = 4;
    while (digits < 6 && (c >> (4 * digits)) != 0) ++digits;
    for (int d = digits - 1; d >= 0; --d) out += kHex[(c >> (4 * d)) & 15];
    out += '}';
}

bool EscapedCode(char32_t c) {
    if (c >= 0x80 && c <= 0x9F) return true;
    const int8_t type = u_charType(UChar32(c));
    return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), PrintableAscii)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            if (PrintableAscii(char(b))) out += char(b);
            else AppendByteEscape(out, b);
            ++at;
            continue;
        }
        const Utf8Step step = DecodeUtf8(text, at);
        if (!step.valid) {
            // One byte at a time: the bytes after a bad lead are looked at again on their own.
            AppendByteEscape(out, b);
            ++at;
            continue;
        }
        if (EscapedCode(step.code)) AppendCodeEscape(out, step.code);
        else out.append(text.substr(at, step.length));
        at += step.length;
    }
    return out;
}
