// Which names may enter the room, and what about them must be unique. A name is checked once,
// as it arrives (URL-decoded and stripped of markup): white space, and the characters that draw
// nothing (kDrawsNothing), is trimmed and folded; names with characters that do not show or that
// change the text around them are refused (a joiner inside an emoji sequence, a family or a flag,
// is part of that emoji and passes); a name needs a letter, a digit or an emoji; and names whose
// scripts are mixed the way spoofs mix them are refused (UTS #39 at the moderately restrictive
// level, with invisible, hidden-overlay and mixed-number checks). A name that passes gives the
// text to show and two keys; the room must hold each `key` and each `skeleton` once, so that two
// names a person could not tell apart cannot both be present.
//
// One NameChecker holds one ICU spoof checker, built once; Check only reads it, so one checker
// may serve every request (and every thread).
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

struct USpoofChecker;

enum class NameRefusal { Empty, TooLong, InvalidUtf8, Control, Format, Separator, MixedScripts, NoLetter };

// Characters that draw nothing, though no rule of Unicode calls them white space: each counts as
// a blank, so it is trimmed and folded like one. Beside them, the format characters (zero-width
// space, joiners, marks of direction) are refused, and the default-ignorable ones leave the key.
inline constexpr char32_t kDrawsNothing[] = {
    0x115F,   // HANGUL CHOSEONG FILLER
    0x1160,   // HANGUL JUNGSEONG FILLER
    0x2800,   // BRAILLE PATTERN BLANK: a symbol, and no ignorable one, so every other rule passes it
    0x3164,   // HANGUL FILLER
    0xFFA0,   // HALFWIDTH HANGUL FILLER
    0x1D159,  // MUSICAL SYMBOL NULL NOTEHEAD
};

// Whether `c` is one of kDrawsNothing.
constexpr bool DrawsNothing(char32_t c) {
    for (const char32_t blank : kDrawsNothing)
        if (c == blank) return true;
    return false;
}

struct CheckedName {
    std::string shown;     // NFC, trimmed of white space, each inner run of it one U+0020
    std::string key;       // NFKC with case folding, default-ignorable code points removed
    std::string skeleton;  // the UTS #39 confusable skeleton of `shown`
};

// The name that passed, or the rule that refused it.
using NameCheck = Result<CheckedName, NameRefusal>;

class NameChecker {
public:
    NameChecker();
    ~NameChecker();
    NameChecker(const NameChecker&) = delete;
    NameChecker& operator=(const NameChecker&) = delete;

    // Fails, saying why, when ICU could not build the checker (its data is missing); such a
    // checker refuses every name.
    [[nodiscard]] const Result<void>& Ready() const { return ready_; }

    // `decoded`: the USER value of a request, already URL-decoded and stripped of markup (bytes).
    [[nodiscard]] NameCheck Check(std::string_view decoded) const;

private:
    USpoofChecker* checker_ = nullptr;
    Result<void> ready_;
};

// One sentence for the page that refuses a name, saying which rule refused it.
[[nodiscard]] std::string_view RefusalReason(NameRefusal refusal);
