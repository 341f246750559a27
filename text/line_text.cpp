/*
 * Decodes a value step by step, drops or replaces unwanted characters and encodes the rest anew,
 * counting code points as it goes.
 */
#include "text/line_text.h"

#include "text/query.h"
#include "base/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

bool Removed(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string CleanLineText(std::string_view decoded, size_t maxChars) {
    std::string out;
    size_t kept = 0;
    // Where the text stands once it holds maxChars - 1 characters: a cut goes back there.
    size_t lastFit = 0;
    for (size_t at = 0; at < decoded.size();) {
        const Utf8Step step = DecodeUtf8(decoded, at);
        at += step.length;
        const char32_t c = step.valid ? step.code : kReplacement;
        if (Removed(c)) continue;
        // Only a further kept character causes the cut, so trailing removed ones do not. With
        // maxChars 3, "abc" stays, while "abcd" goes back to "ab" and gains the ellipsis.
        if (kept == maxChars) {
            if (maxChars == 0) return {};
            out.resize(lastFit);
            AppendUtf8(out, kEllipsis);
            return out;
        }
        if (kept + 1 == maxChars) lastFit = out.size();
        AppendUtf8(out, c);
        ++kept;
    }
    return out;
}

std::string CleanReceivedValue(std::string_view received, size_t maxChars) {
    return CleanLineText(UrlDecode(CutEncoded(received, kMaxReceivedValueBytes)), maxChars);
}
