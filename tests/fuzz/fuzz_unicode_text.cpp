// Fuzzes the Unicode text rules. CleanLineText: the result is valid UTF-8 of at most the limit
// in code points, holds no removed control or bidi control, is cleaned already, and is the text
// itself when the text needed nothing. EscapeForLog: the result is printable ASCII or valid
// UTF-8 without any control, format character or separator, and a printable ASCII text stays as
// it is. NameChecker::Check: a passing name is as cleaned as its rules say (a format character
// only as a joiner or tag inside an emoji), within the limits, and checks the same when checked
// again.
#include "finding.h"
#include "chat/name_check.h"
#include "chat/shown_name.h"
#include "text/html.h"
#include "text/line_text.h"
#include "base/log_text.h"
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The code points of a valid UTF-8 text; a finding when it is not valid.
std::u32string Decoded(std::string_view text, const char* what) {
    std::u32string out;
    for (size_t at = 0; at < text.size();) {
        const Utf8Step step = DecodeUtf8(text, at);
        if (!step.valid) Finding(what);
        out += step.code;
        at += step.length;
    }
    return out;
}

bool RemovedFromLines(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool EscapedInLogs(char32_t c) {
    const int8_t type = u_charType(UChar32(c));
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR;
}

bool PartOfEmoji(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI) || u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI_COMPONENT);
}

// A joiner or tag between two parts of an emoji (a family, a flag of tags, which ends in its
// cancel tag); names refuse every other format character.
bool InsideEmoji(const std::u32string& chars, size_t at) {
    const char32_t c = chars[at];
    if (c != 0x200D && !(c >= 0xE0020 && c <= 0xE007F)) return false;
    const bool after = at + 1 < chars.size() ? PartOfEmoji(chars[at + 1]) : c == 0xE007F;
    return at > 0 && PartOfEmoji(chars[at - 1]) && after;
}

void CheckLine(std::string_view text, size_t maxChars) {
    const std::string clean = CleanLineText(text, maxChars);
    const std::u32string chars = Decoded(clean, "CleanLineText gave invalid UTF-8");
    if (chars.size() > maxChars) Finding("CleanLineText went past its limit");
    if (std::any_of(chars.begin(), chars.end(), RemovedFromLines)) Finding("CleanLineText left a control");
    if (CleanLineText(clean, maxChars) != clean) Finding("CleanLineText changed a clean text");
    bool valid = true;
    for (size_t at = 0; at < text.size() && valid;) {
        const Utf8Step step = DecodeUtf8(text, at);
        valid = step.valid && !RemovedFromLines(step.code);
        at += step.length;
    }
    if (valid && clean != text && Decoded(text, "").size() <= maxChars) Finding("CleanLineText changed a fitting text");
}

void CheckLog(std::string_view text) {
    const std::string logged = EscapeForLog(text);
    const std::u32string chars = Decoded(logged, "EscapeForLog gave invalid UTF-8");
    if (std::any_of(chars.begin(), chars.end(), EscapedInLogs)) Finding("EscapeForLog left a character to escape");
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) && logged != text)
        Finding("EscapeForLog changed printable ASCII");
}

void CheckName(const NameChecker& checker, std::string_view text) {
    const NameCheck check = checker.Check(text);
    if (!check) return;
    const CheckedName& name = *check;
    const std::u32string chars = Decoded(name.shown, "a shown name is not valid UTF-8");
    Decoded(name.key, "a key is not valid UTF-8");
    Decoded(name.skeleton, "a skeleton is not valid UTF-8");
    if (chars.empty() || name.key.empty()) Finding("an empty name passed");
    if (chars.size() > kMaxShownChars || HtmlEscape(name.shown).size() > kMaxEscapedBytes)
        Finding("a name past the limits passed");
    if (chars.front() == ' ' || chars.back() == ' ' || name.shown.find("  ") != std::string::npos)
        Finding("a shown name has untrimmed or unfolded blanks");
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        const int8_t type = u_charType(UChar32(c));
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
            (c != ' ' && u_isUWhiteSpace(UChar32(c))))
            Finding("a shown name holds a character that its rules refuse");
        if (type == U_FORMAT_CHAR && !InsideEmoji(chars, i)) Finding("a shown name holds a format character outside an emoji");
    }
    const NameCheck again = checker.Check(name.shown);
    if (!again || again->shown != name.shown || again->key != name.key || again->skeleton != name.skeleton)
        Finding("a shown name does not check as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const NameChecker checker;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte, when there is one, also picks a small limit, so that cuts happen often.
    const size_t smallLimit = size == 0 ? 0 : data[0] % 16;
    CheckLine(text, kMaxLineChars);
    CheckLine(text, smallLimit);
    CheckLog(text);
    CheckName(checker, text);
    return 0;
}
