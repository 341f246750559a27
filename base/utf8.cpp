// The well-formed byte sequences are those of the Unicode standard's table 3-7: the second byte
// has a narrower range after E0, ED, F0 and F4, which rules out overlong forms, surrogates and
// code points past U+10FFFF without decoding them first.
#include "base/utf8.h"

#include <optional>

namespace {

struct LeadByte {
    size_t continuations;   // bytes that must follow
    unsigned char low;      // the range of the second byte
    unsigned char high;
    char32_t bits;          // the lead byte's share of the code point
};

// What a lead byte starts; nullopt for a byte that starts no sequence.
std::optional<LeadByte> Lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return LeadByte{1, 0x80, 0xBF, char32_t(b & 0x1F)};
    if (b == 0xE0) return LeadByte{2, 0xA0, 0xBF, 0};
    if (b == 0xED) return LeadByte{2, 0x80, 0x9F, 0xD};
    if (b >= 0xE1 && b <= 0xEF) return LeadByte{2, 0x80, 0xBF, char32_t(b & 0x0F)};
    if (b == 0xF0) return LeadByte{3, 0x90, 0xBF, 0};
    if (b == 0xF4) return LeadByte{3, 0x80, 0x8F, 4};
    if (b >= 0xF1 && b <= 0xF3) return LeadByte{3, 0x80, 0xBF, char32_t(b & 0x07)};
    return std::nullopt;
}

}  // namespace

Utf8Step DecodeUtf8(std::string_view text, size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x80) return {first, 1, true};
    const std::optional<LeadByte> found = Lead(first);
    if (!found) return {};
    const LeadByte& lead = *found;
    char32_t code = lead.bits;
    for (size_t i = 1; i <= lead.continuations; ++i) {
        if (at + i >= text.size()) return {0, i, false};
        const auto b = static_cast<unsigned char>(text[at + i]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (b < low || b > high) return {0, i, false};
        code = (code << 6) | (b & 0x3F);
    }
    return {code, lead.continuations + 1, true};
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}
