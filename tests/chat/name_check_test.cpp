// Name checking: that names a person could not tell apart collide on the key or the skeleton or
// are refused (and by which rule), that real names of many scripts pass and stay apart, the
// length limits, and the texts a passing name gives.
#include "chat/name_check.h"

#include "chat/shown_name.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::string_literals;

// The name must pass, and its key must equal the key of `other`, which must pass too.
struct SameKeyAs {
    std::string other;
};
// The name must pass with the skeleton of `other` but with a different key, so that a comparison
// of keys alone would miss the likeness.
struct SameSkeletonAs {
    std::string other;
};
using Expected = std::variant<NameRefusal, SameKeyAs, SameSkeletonAs>;

// The alternative held in `expected` picks the checks: a refusal means the name must fail by
// exactly that rule, the other two that it must pass and collide.
struct LookAlikeRow {
    const char* what;
    std::string name;
    Expected expected;
};

// GoogleTest builds a new fixture for each test, so no test sees a checker another one has used.
class NameCheckTest : public testing::Test {
protected:
    NameChecker checker;

    // For names that have to pass. A refusal is recorded as a failure without ending the test,
    // since a fatal ASSERT cannot be used in a function that returns a value; the caller then goes
    // on with an empty CheckedName.
    CheckedName Passed(const std::string& name) {
        const NameCheck check = checker.Check(name);
        if (check) return *check;
        ADD_FAILURE() << name << " was refused: " << RefusalReason(check.Error());
        return {};
    }
};

// Each row goes through the same checker and is judged by its expected outcome. A key match shows
// that folding made two spellings one; a skeleton match shows that they only look alike.
TEST_F(NameCheckTest, LookAlikesCollideOrAreRefused) {
    const LookAlikeRow rows[] = {
        {"another case", "bob", SameKeyAs{"Bob"}},
        {"zero width space", "Bo\u200Bb", NameRefusal::Format},
        {"word joiner", "Bo\u2060b", NameRefusal::Format},
        {"byte order mark", "\uFEFFBob", NameRefusal::Format},
        {"zero width joiner", "Bo\u200Db", NameRefusal::Format},
        {"soft hyphen", "Bo\u00ADb", NameRefusal::Format},
        {"right-to-left override", "\u202E" "ecarg", NameRefusal::Format},
        {"first strong isolate", "\u2068" "Bob", NameRefusal::Format},
        {"a Hangul filler draws a blank", "Bo\u3164b", SameKeyAs{"Bo b"}},
        {"nothing but a Hangul filler shows as a blank", "\u3164", NameRefusal::Empty},
        {"a braille blank after a name", "Bob\u2800", SameKeyAs{"Bob"}},
        {"nothing but a braille blank", "\u2800", NameRefusal::Empty},
        {"braille blanks inside fold as one blank", "Bob\u2800 \u2800Smith", SameKeyAs{"Bob Smith"}},
        {"nothing but punctuation", "...", NameRefusal::NoLetter},
        {"punctuation between blanks that draw nothing", "\u2800-\u3164", NameRefusal::NoLetter},
        {"a joiner between two emoji that make no sequence", "\U0001F600\u200D\U0001F600", NameRefusal::Format},
        {"a joiner after a whole sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D", NameRefusal::Format},
        {"a joiner after a letter beside a family", "Bo\u200D \U0001F468\u200D\U0001F469\u200D\U0001F467", NameRefusal::Format},
        {"a tag character after a name", "Bob\U000E0041", NameRefusal::Format},
        {"NUL", "Bo\0b"s, NameRefusal::Control},
        {"ESC", "\x1B[31mBob", NameRefusal::Control},
        {"C1 CSI", "Bo\u009Bb", NameRefusal::Control},
        {"invalid UTF-8 wins over every other rule", "Bo\0b\xFF"s, NameRefusal::InvalidUtf8},
        {"a lone continuation byte", "Bob\x80", NameRefusal::InvalidUtf8},
        {"an overlong form", "B\xC1\xAF" "b", NameRefusal::InvalidUtf8},
        {"trailing NBSP", "Bob\u00A0", SameKeyAs{"Bob"}},
        {"tab, NEL and ideographic space around it", "\tBob\u0085\u3000", SameKeyAs{"Bob"}},
        {"two blanks inside", "Bob  Smith", SameKeyAs{"Bob Smith"}},
        {"an en quad and a tab inside", "Bob\u2000\tSmith", SameKeyAs{"Bob Smith"}},
        {"line separator", "Bob\u2028Smith", NameRefusal::Separator},
        {"paragraph separator", "Bob\u2029", NameRefusal::Separator},
        {"decomposed accent", "Jose\u0301", SameKeyAs{"Jos\u00E9"}},
        {"fullwidth letters", "\uFF22\uFF4F\uFF42", SameKeyAs{"Bob"}},
        {"titlecase digraph", "\u01C5emal", SameKeyAs{"D\u017Eemal"}},
        {"Cyrillic letters among Latin ones", "\u043Es\u0441\u0430r", NameRefusal::MixedScripts},
        {"a wholly Cyrillic look-alike", "\u0430\u0440\u0435", SameSkeletonAs{"ape"}},
        {"a wholly Greek look-alike", "\u0391\u0392\u0395", SameSkeletonAs{"ABE"}},
        {"a digit for a letter", "B0b", SameSkeletonAs{"BOb"}},
        {"r n for m", "Kirn", SameSkeletonAs{"Kim"}},
        {"a dot hidden on an i", "Wi\u0307ll", NameRefusal::MixedScripts},
        {"the same mark twice", "Rene\u0301\u0301", NameRefusal::MixedScripts},
        {"digits of two number systems", "R2\u0661", NameRefusal::MixedScripts},
    };
    for (const LookAlikeRow& row : rows) {
        // Adds the row's label to every failure in this turn of the loop, including those raised
        // inside Passed.
        SCOPED_TRACE(row.what);
        const NameCheck check = checker.Check(row.name);
        // get_if gives null when the row expects a collision instead, and control falls through to
        // the checks below.
        if (const auto* refusal = std::get_if<NameRefusal>(&row.expected)) {
            // Fatal, because the next line reads the error, which only a refused name has. It ends
            // the whole test, so later rows are not tried.
            ASSERT_FALSE(check) << "passed as " << check->shown;
            EXPECT_EQ(check.Error(), *refusal) << RefusalReason(check.Error());
            continue;
        }
        ASSERT_TRUE(check) << RefusalReason(check.Error());
        if (const auto* same = std::get_if<SameKeyAs>(&row.expected)) {
            EXPECT_EQ(check->key, Passed(same->other).key);
        } else {
            // The refusal and the key match are ruled out by now, so std::get cannot throw here.
            const CheckedName other = Passed(std::get<SameSkeletonAs>(row.expected).other);
            EXPECT_EQ(check->skeleton, other.skeleton);
            // Keeps the rows in the right class. "B0b" is compared with "BOb" since a skeleton
            // keeps its capitals; the keys still differ, as a zero does not fold to a letter.
            EXPECT_NE(check->key, other.key) << "only the skeleton tells these apart";
        }
    }
}

// The other side of the rules above: what is refused in a look-alike has to pass where real names
// need it.
TEST_F(NameCheckTest, RealNamesOfManyScriptsPassAndStayApart) {
    const std::vector<std::string> names = {
        "Anna", "Anne", "Zo\u00EB Ray", "Am\u00E9lie", "Jos\u00E9", "O'Brien-Smith", "R2D2",
        "\u5C71\u7530\u592A\u90CE",                      // Han
        "\u7530\u4E2D\u3055\u304F\u3089",                // Han and Hiragana
        "\u30B9\u30BA\u30AD \u82B1\u5B50\u3061\u3083\u3093",  // Katakana, Han and Hiragana
        "\u674E\u5C0F\u9F8D",                            // Chinese
        "\u0394\u03B7\u03BC\u03AE\u03C4\u03C1\u03B7\u03C2",  // Greek
        "\u0418\u0432\u0430\u043D",                      // Cyrillic
        "\u0645\u062D\u0645\u062F",                      // Arabic
        "\uAE40\uBBFC\uC900",                            // Hangul
        "\U0001F600 Joe",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 Joe",      // a family: a ZWJ sequence
        "\U0001F3F3\uFE0F\u200D\U0001F308 Sam",                  // a rainbow flag: a ZWJ sequence
        "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F Ian",  // Scotland: tags
        "\U0001F1E9\U0001F1EA Jan",                                // Germany: regional indicators
        "\U0001F469\U0001F3FD\u200D\U0001F4BB",                  // a woman at a computer, skin tone
    };
    // A set's insert reports false for a value already there, so each name is compared with all
    // the earlier ones without a loop over pairs.
    std::set<std::string> keys, skeletons;
    for (const std::string& name : names) {
        const CheckedName checked = Passed(name);
        // Holds only for names listed in composed form with single inner blanks and none around
        // them; any other spelling would come back changed.
        EXPECT_EQ(checked.shown, name);
        EXPECT_TRUE(keys.insert(checked.key).second) << name << " shares its key";
        EXPECT_TRUE(skeletons.insert(checked.skeleton).second) << name << " shares its skeleton";
    }
}

TEST_F(NameCheckTest, PassingNameGivesItsShownTextKeyAndSkeleton) {
    // Blanks at both ends go, e plus U+0308 composes to U+00EB, and the run of NBSP, tab and space
    // becomes one space. The key is then the shown text in lower case, while the skeleton keeps
    // its capitals.
    const CheckedName checked = Passed("  Zoe\u0308\u00A0\t Ray ");
    EXPECT_EQ(checked.shown, "Zo\u00EB Ray");
    EXPECT_EQ(checked.key, "zo\u00EB ray");
    EXPECT_EQ(checked.skeleton, "Zoe\u0308 Ray") << "a skeleton is decomposed";
}

// Each character of the list that draws nothing is a blank: trimmed around a name, one blank
// inside it, and no name at all alone.
TEST_F(NameCheckTest, EachCharacterThatDrawsNothingIsABlank) {
    // The ordinary spellings are checked once, as the keys each blank character must lead to.
    const std::string bob = Passed("Bob").key;
    const std::string bobSmith = Passed("Bob Smith").key;
    for (const char32_t blank : kDrawsNothing) {
        std::string c;
        AppendUtf8(c, blank);
        // The cast makes the character print as a number, so a failure names the code point, which
        // could not be seen if it were printed itself.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << uint32_t(blank));
        EXPECT_EQ(Passed(c + "Bob" + c).key, bob);
        // Two in a row, so this also shows that a run folds to a single blank.
        EXPECT_EQ(Passed("Bob" + c + c + "Smith").key, bobSmith);
        // Nothing is left after trimming, so the answer must be Empty and not NoLetter, which is
        // for names that still have something to show.
        const NameCheck alone = checker.Check(c + c);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.Error(), NameRefusal::Empty);
    }
}

// An empty `refusal` means the name must pass.
struct LengthRow {
    const char* what;
    std::string name;
    std::optional<NameRefusal> refusal;
};

// Repeats a whole piece of text, which std::string's own count constructor cannot do for a
// character of several bytes. Zero times gives an empty string.
std::string Repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Two limits apply: kMaxShownChars characters after folding, and 240 bytes after escaping. An
// ampersand escapes to the five bytes of &amp;, so 5 letters and 47 ampersands make 5 + 235 = 240
// and pass, and one more letter makes 241. Those names have only 52 and 53 characters, so the byte
// limit alone decides.
TEST_F(NameCheckTest, LengthIsCountedInCharactersOnceFoldedAndInEscapedBytes) {
    // The rows sit on the edge of a limit. "Bob", 100 spaces and 60 letters fold to 3 + 1 + 60 =
    // 64 characters and pass; 64 pairs of e and accent are 128 code points before composing and 64
    // after. The last row is too long as well, yet its control must be the reason given.
    const LengthRow rows[] = {
        {"empty", "", NameRefusal::Empty},
        {"only white space", " \t\u00A0\u3000 ", NameRefusal::Empty},
        {"64 characters", std::string(kMaxShownChars, 'a'), std::nullopt},
        {"65 characters", std::string(kMaxShownChars + 1, 'a'), NameRefusal::TooLong},
        {"64 characters of two bytes", Repeated("\u00E9", kMaxShownChars), std::nullopt},
        {"64 characters once composed", Repeated("e\u0301", kMaxShownChars), std::nullopt},
        {"white space around does not count", std::string(1000, ' ') + "Bob" + std::string(20, '\t'), std::nullopt},
        {"an inner run counts once", "Bob" + std::string(100, ' ') + std::string(60, 'x'), std::nullopt},
        {"5 letters and 47 ampersands escape to 240 bytes", "aaaaa" + std::string(47, '&'), std::nullopt},
        {"6 letters and 47 ampersands escape to 241 bytes", "aaaaaa" + std::string(47, '&'), NameRefusal::TooLong},
        {"a control past the limit is still a control", std::string(100, 'a') + "\x01", NameRefusal::Control},
    };
    for (const LengthRow& row : rows) {
        const NameCheck check = checker.Check(row.name);
        if (!row.refusal) {
            // The streamed text is evaluated only when the expectation fails, so Error() is not
            // asked of a name that passed.
            EXPECT_TRUE(check) << row.what << ": " << RefusalReason(check.Error());
        } else if (check) {
            ADD_FAILURE() << row.what << " passed as " << check->shown;
        } else {
            EXPECT_EQ(check.Error(), *row.refusal) << row.what;
        }
    }
}

TEST(RefusalReason, EachRuleHasItsOwnSentence) {
    // Written out by hand: a new refusal has to be added here, or its sentence goes untested.
    const NameRefusal refusals[] = {NameRefusal::Empty,   NameRefusal::TooLong,   NameRefusal::InvalidUtf8,
                                    NameRefusal::Control, NameRefusal::Format,    NameRefusal::Separator,
                                    NameRefusal::MixedScripts, NameRefusal::NoLetter};
    // Holds views and not copies, so the sentences must outlive the loop that collects them.
    std::set<std::string_view> reasons;
    for (const NameRefusal refusal : refusals) {
        const std::string_view reason = RefusalReason(refusal);
        EXPECT_TRUE(reason.ends_with('.')) << reason;
        // Fails on the second of two rules that share a sentence.
        EXPECT_TRUE(reasons.insert(reason).second) << reason;
    }
}

}  // namespace
