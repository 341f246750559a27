// The checks run from the cheapest to the dearest, each on the text the one before left: the
// UTF-8 is decoded and its white space folded in one pass that also notes the character types,
// then NFC gives the shown name, whose length is checked before ICU's spoof checker, the
// case-folded key and the skeleton are worked out.
//
// Line and paragraph separators are White_Space too, but they are refused rather than folded:
// a name that tries to break a line is not a name with a blank in it. A name that shows nothing
// but default-ignorable characters (a Hangul filler, say) folds to an empty key and is refused
// as empty, since it would show as a blank.
#include "chat/name_check.h"

#include "chat/shown_name.h"
#include "text/html.h"
#include "base/utf8.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>

namespace {

// What the first pass over a name found besides its text.
struct Folded {
    std::u16string text;
    bool invalid = false;
    bool control = false;
    bool format = false;
    bool separator = false;
    bool emojiJoiner = false;  // a format character that only an emoji sequence may hold
};

bool FoldedSpace(UChar32 c, int8_t type) {
    return (type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR && u_isUWhiteSpace(c)) || DrawsNothing(char32_t(c));
}

constexpr UChar32 kZeroWidthJoiner = 0x200D;
bool IsTag(UChar32 c) { return c >= 0xE0020 && c <= 0xE007F; }
bool IsEmojiJoiner(UChar32 c) { return c == kZeroWidthJoiner || IsTag(c); }

// Whether every joiner and tag of `text` stands inside a grapheme cluster that is one emoji of
// Unicode's recommended set.
bool JoinersOnlyInEmoji(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* clusters = ubrk_open(UBRK_CHARACTER, "", text.data(), int32_t(text.size()), &status);
    if (U_FAILURE(status)) return false;
    bool allowed = true;
    for (int32_t start = ubrk_first(clusters), end = ubrk_next(clusters); allowed && end != UBRK_DONE;
         start = end, end = ubrk_next(clusters)) {
        bool joined = false;
        for (int32_t at = start; at < end && !joined;) {
            UChar32 c;
            U16_NEXT(text.data(), at, end, c);
            joined = IsEmojiJoiner(c);
        }
        if (joined) allowed = u_stringHasBinaryProperty(text.data() + start, end - start, UCHAR_RGI_EMOJI);
    }
    ubrk_close(clusters);
    return allowed;
}

// A letter, a digit or an emoji: what makes a name draw something one can read.
bool ShowsSomething(std::u16string_view text) {
    for (size_t at = 0; at < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), at, text.size(), c);
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
            u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
            return true;
    }
    return false;
}

void AppendUtf16(std::u16string& out, UChar32 c) {
    if (U_IS_BMP(c)) {
        out += char16_t(c);
    } else {
        out += char16_t(U16_LEAD(c));
        out += char16_t(U16_TRAIL(c));
    }
}

// Decodes the name, trims its white space and turns each inner run of it into one blank.
Folded Fold(std::string_view decoded) {
    Folded folded;
    folded.text.reserve(decoded.size());
    bool blankDue = false;
    for (size_t at = 0; at < decoded.size();) {
        const Utf8Step step = DecodeUtf8(decoded, at);
        at += step.length;
        if (!step.valid) {
            folded.invalid = true;
            continue;
        }
        const auto c = UChar32(step.code);
        const int8_t type = u_charType(c);
        if (FoldedSpace(c, type)) {
            blankDue = !folded.text.empty();
            continue;
        }
        folded.control = folded.control || type == U_CONTROL_CHAR;
        if (IsEmojiJoiner(c))
            folded.emojiJoiner = true;
        else
            folded.format = folded.format || type == U_FORMAT_CHAR;
        folded.separator = folded.separator || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
        if (blankDue) folded.text += u' ';
        blankDue = false;
        AppendUtf16(folded.text, c);
    }
    return folded;
}

// Runs an ICU function that writes UTF-16 into a buffer, growing the buffer once when the first
// guess was too small. Empty when ICU reports an error.
template <typename Fill>
std::optional<std::u16string> Filled(size_t guess, Fill fill) {
    std::u16string out(guess, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = fill(out.data(), int32_t(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(size_t(length), u'\0');
        status = U_ZERO_ERROR;
        length = fill(out.data(), int32_t(out.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(size_t(length));
    return out;
}

std::optional<std::u16string> Normalized(const UNormalizer2* form, std::u16string_view text) {
    return Filled(text.size() + 16, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
        return unorm2_normalize(form, text.data(), int32_t(text.size()), dest, capacity, status);
    });
}

std::string Utf8(std::u16string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), at, text.size(), c);
        AppendUtf8(out, char32_t(c));
    }
    return out;
}

NameCheck Refused(NameRefusal refusal) { return Failure{refusal}; }

}  // namespace

NameChecker::NameChecker() {
    UErrorCode status = U_ZERO_ERROR;
    checker_ = uspoof_open(&status);
    uspoof_setRestrictionLevel(checker_, USPOOF_MODERATELY_RESTRICTIVE);
    // Setting the checks replaces them, so the restriction level is named again.
    uspoof_setChecks(checker_,
                     USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS | USPOOF_HIDDEN_OVERLAY,
                     &status);
    if (U_FAILURE(status)) {
        uspoof_close(checker_);
        checker_ = nullptr;
        ready_ = Failure{std::string("cannot open ICU's spoof checker: ") + u_errorName(status)};
    }
}

NameChecker::~NameChecker() {
    if (checker_) uspoof_close(checker_);
}

NameCheck NameChecker::Check(std::string_view decoded) const {
    if (!checker_) return Refused(NameRefusal::MixedScripts);  // nothing can tell it from a spoof
    const Folded folded = Fold(decoded);
    if (folded.invalid) return Refused(NameRefusal::InvalidUtf8);
    if (folded.control) return Refused(NameRefusal::Control);
    if (folded.format || (folded.emojiJoiner && !JoinersOnlyInEmoji(folded.text))) return Refused(NameRefusal::Format);
    if (folded.separator) return Refused(NameRefusal::Separator);
    // ICU counts in int32_t; NFC at most triples a text.
    if (folded.text.size() > INT32_MAX / 4) return Refused(NameRefusal::TooLong);

    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    const UNormalizer2* nfkcCasefold = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) return Refused(NameRefusal::MixedScripts);

    const std::optional<std::u16string> shown16 = Normalized(nfc, folded.text);
    if (!shown16) return Refused(NameRefusal::MixedScripts);
    if (shown16->empty()) return Refused(NameRefusal::Empty);
    if (!ShowsSomething(*shown16)) return Refused(NameRefusal::NoLetter);
    if (size_t(u_countChar32(shown16->data(), int32_t(shown16->size()))) > kMaxShownChars)
        return Refused(NameRefusal::TooLong);
    std::string shown = Utf8(*shown16);
    if (HtmlEscape(shown).size() > kMaxEscapedBytes) return Refused(NameRefusal::TooLong);

    if (uspoof_check2(checker_, shown16->data(), int32_t(shown16->size()), nullptr, &status) != 0 ||
        U_FAILURE(status)) {
        return Refused(NameRefusal::MixedScripts);
    }

    const std::optional<std::u16string> key = Normalized(nfkcCasefold, *shown16);
    if (!key) return Refused(NameRefusal::MixedScripts);
    if (key->empty()) return Refused(NameRefusal::Empty);
    const std::optional<std::u16string> skeleton =
        Filled(shown16->size() + 16, [&](UChar* dest, int32_t capacity, UErrorCode* fillStatus) {
            return uspoof_getSkeleton(checker_, 0, shown16->data(), int32_t(shown16->size()), dest, capacity,
                                      fillStatus);
        });
    if (!skeleton) return Refused(NameRefusal::MixedScripts);
    return CheckedName{std::move(shown), Utf8(*key), Utf8(*skeleton)};
}

std::string_view RefusalReason(NameRefusal refusal) {
    switch (refusal) {
        case NameRefusal::Empty:
            return "A name needs at least one character that shows.";
        case NameRefusal::TooLong:
            return "A name may have at most 64 characters, and fewer when many of them are emoji or any of "
                   "& < > \" '.";
        case NameRefusal::InvalidUtf8:
            return "A name must arrive as UTF-8 text.";
        case NameRefusal::Control:
            return "A name may not hold control characters.";
        case NameRefusal::Format:
            return "A name may not hold invisible formatting characters, such as zero-width spaces or "
                   "text direction controls.";
        case NameRefusal::Separator:
            return "A name may not hold line or paragraph separators.";
        case NameRefusal::NoLetter:
            return "A name needs at least one letter, digit or emoji.";
        case NameRefusal::MixedScripts:
            return "A name may not mix letters or digits of different scripts, or marks that do not show, "
                   "in a way that could make it look like another name.";
    }
    return "This name cannot be used.";
}
