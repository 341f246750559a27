// Chat line cleaning: what is removed, what is replaced and what stays, and the cut at the
// character limit with its ellipsis.
#include "text/line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kEllipsis = "\xE2\x80\xA6";

// The texts are std::string, so that an embedded NUL counts as a character and does not end the
// row's text.
struct LineRow {
    const char* what;
    std::string decoded;
    std::string clean;
};

// A sequence that starts well but is cut short gives one U+FFFD: E2 82 before "A" becomes one mark
// and the "A" survives. Bytes that can never form a character are replaced singly, so ED A0 80
// gives three. The row of neighbours holds U+2029, U+202F, U+2065 and U+206A, the characters just
// outside U+202A to U+202E and U+2066 to U+2069.
TEST(CleanLineText, RemovesControlsAndBidiControlsAndReplacesInvalidUtf8) {
    const LineRow rows[] = {
        {"NUL", "a\0b"s, "ab"},
        {"a terminal title sequence loses its ESC and BEL", "\x1B]0;title\x07", "]0;title"},
        {"LF", "a\nb", "ab"},
        {"CR", "a\rb", "ab"},
        {"DEL", "a\x7F" "b", "ab"},
        {"NEL (C1)", "a\xC2\x85" "b", "ab"},
        {"CSI (C1)", "a\xC2\x9B" "b", "ab"},
        {"a raw 9B byte is invalid UTF-8, not a C1 control", "a\x9B" "b", "a" + kFffd + "b"},
        {"right-to-left override", "\xE2\x80\xAE" "evil", "evil"},
        {"left-to-right embedding", "\xE2\x80\xAA" "x", "x"},
        {"left-to-right isolate", "\xE2\x81\xA6" "x", "x"},
        {"pop directional isolate", "x\xE2\x81\xA9", "x"},
        {"tab stays", "a\tb", "a\tb"},
        {"emoji stays", "hi \xF0\x9F\x98\x80", "hi \xF0\x9F\x98\x80"},
        {"accents and other scripts stay", "Zo\xC3\xAB \xE5\xB1\xB1", "Zo\xC3\xAB \xE5\xB1\xB1"},
        {"the neighbours of the bidi control ranges stay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"overlong NUL: one U+FFFD per byte", "\xC0\x80", kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"a truncated character at the end is one U+FFFD", "ab\xE2\x82", "ab" + kFffd},
        {"a truncated character before ASCII keeps the ASCII", "\xE2\x82" "A", kFffd + "A"},
        {"a truncated four-byte character", "\xF0\x9F\x98" "!", kFffd + "!"},
        {"empty", "", ""},
    };
    for (const LineRow& row : rows) EXPECT_EQ(CleanLineText(row.decoded), row.clean) << row.what;
}

struct CutRow {
    const char* what;
    std::string decoded;
    size_t maxChars;
    std::string clean;
};

std::string Repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The ellipsis counts towards the limit: 600 letters become 499 and the ellipsis, 500 in all.
// Removal comes before counting, so 1,500 bytes of "a", CR and LF are 500 characters and stay
// uncut.
TEST(CleanLineText, CutsAtTheCharacterLimitWithAnEllipsis) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    // In the row with the euro signs, 498 letters and 3 signs make 501 characters. 499 are kept,
    // which is the letters and one whole sign of three bytes, and then the ellipsis follows.
    const CutRow rows[] = {
        {"600 characters", std::string(600, 'a'), kMaxLineChars, std::string(499, 'a') + kEllipsis},
        {"exactly 500", std::string(500, 'a'), kMaxLineChars, std::string(500, 'a')},
        {"501", std::string(501, 'a'), kMaxLineChars, std::string(499, 'a') + kEllipsis},
        {"the limit counts characters, not bytes", Repeated(smile, 500), kMaxLineChars, Repeated(smile, 500)},
        {"a cut never splits a character", std::string(498, 'a') + Repeated(euro, 3), kMaxLineChars,
         std::string(498, 'a') + euro + kEllipsis},
        {"removed characters do not count", Repeated("a\r\n", 500), kMaxLineChars, std::string(500, 'a')},
        {"replacement characters count", std::string(501, '\xFF'), kMaxLineChars, Repeated(kFffd, 499) + kEllipsis},
        {"a limit of one leaves only the ellipsis", "abc", 1, kEllipsis},
        {"a limit of zero leaves nothing", "abc", 0, ""},
        {"a text at a small limit stays", "ab", 2, "ab"},
    };
    for (const CutRow& row : rows) EXPECT_EQ(CleanLineText(row.decoded, row.maxChars), row.clean) << row.what;
}

}  // namespace
