// Decoding UTF-8 one character at a time, the way the Unicode standard asks decoders to treat
// ill-formed text: overlong forms, surrogates and code points past U+10FFFF are ill-formed, and
// an ill-formed sequence is consumed one "maximal subpart" at a time (the longest start of a
// well-formed sequence, at least one byte), so a decoder that puts one U+FFFD per step gives
// the same replacement characters as browsers do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Utf8Step {
    char32_t code = 0;  // the character; 0 when !valid
    size_t length = 1;  // bytes consumed, at least 1
    bool valid = false;
};

// The character that starts at `at`, which must be before the end of `text`.
[[nodiscard]] Utf8Step DecodeUtf8(std::string_view text, size_t at);

// Appends the UTF-8 form of `code` (a Unicode scalar value).
void AppendUtf8(std::string& out, char32_t code);
