// Log escaping: which characters are written as escapes and in which form, and that everything
// else, invalid bytes aside, stays as it is.
#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// `text` goes in and `logged` must come out. Both are std::string because a row may hold a NUL:
// "a\0b"s keeps its three bytes, where a plain C string would end after the first.
struct LogRow {
    const char* what;
    std::string text;
    std::string logged;
};

TEST(EscapeForLog, ControlsFormatCharactersSeparatorsAndInvalidBytesAreEscaped) {
    // Some literals are split because a \x escape takes in every hex digit that follows: "\x85b"
    // would be read as one escape.
    const LogRow rows[] = {
        {"printable ASCII", "GET /login.html?USER=a+b&x=%0A", "GET /login.html?USER=a+b&x=%0A"},
        {"a backslash stays, escape-like text too", "a\\x0Ab\\u{202E}", "a\\x0Ab\\u{202E}"},
        {"CR LF", "a\r\nHost: x", "a\\x0D\\x0AHost: x"},
        {"tab", "a\tb", "a\\x09b"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"ESC and DEL", "\x1B[2J\x7F", "\\x1B[2J\\x7F"},
        {"NEL", "a\xC2\x85" "b", "a\\u{0085}b"},
        {"CSI", "\xC2\x9B" "2J", "\\u{009B}2J"},
        {"right-to-left override", "\xE2\x80\xAE" "txt.exe", "\\u{202E}txt.exe"},
        {"first strong isolate", "\xE2\x81\xA8" "x", "\\u{2068}x"},
        {"right-to-left mark", "\xE2\x80\x8F", "\\u{200F}"},
        {"Arabic letter mark", "\xD8\x9C", "\\u{061C}"},
        {"zero width space", "a\xE2\x80\x8B" "b", "a\\u{200B}b"},
        {"byte order mark", "\xEF\xBB\xBF" "x", "\\u{FEFF}x"},
        {"soft hyphen", "a\xC2\xAD" "b", "a\\u{00AD}b"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\u{2028}b"},
        {"paragraph separator", "a\xE2\x80\xA9" "b", "a\\u{2029}b"},
        {"a tag character takes five digits", "\xF3\xA0\x81\x81", "\\u{E0041}"},
        {"accents, other scripts, emoji and NBSP stay", "Zo\xC3\xAB \xE5\xB1\xB1\xC2\xA0\xF0\x9F\x98\x80",
         "Zo\xC3\xAB \xE5\xB1\xB1\xC2\xA0\xF0\x9F\x98\x80"},
        {"a byte that starts nothing", "a\xFF" "b", "a\\xFFb"},
        {"a lone continuation byte", "\x9B" "2J", "\\x9B2J"},
        {"a truncated character", "\xE2\x80" "A", "\\xE2\\x80A"},
        {"a truncated character at the end", "A\xC3", "A\\xC3"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"a bad lead before a valid override", "\xE2\xE2\x80\xAE", "\\xE2\\u{202E}"},
        {"empty", "", ""},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const LogRow& row : rows) EXPECT_EQ(EscapeForLog(row.text), row.logged) << row.what;
}

}  // namespace
