// The string cursor's reading, walking, character-code, replacing and last-occurrence members,
// with their clamps, their failures on texts past 32,767 characters, and ReplaceCharAt's False.
#include "text/strings.h"

#include "cursor_rows.h"

#include <gtest/gtest.h>

namespace {

// Members that take Length fail on this text, while those that just search or cut can still work,
// so it shows which members depend on the length.
const std::string kTooLong(40000, 'a');

// The piece stops before start plus count, and that end is clamped to the length of the text.
// ReadXChars(2, 3) ends before 5 and gives bcd; ReadXChars(4, 3) would end before 7, is clamped to
// 6 and gives de. A start of 0 becomes 1 before the sum, so a count of 2 still gives two
// characters. On the long text 39998 + 5 is clamped to 40000, which leaves positions 39998 and
// 39999.
TEST(StringsReadXChars, ClampedCountLeavesTheLastCharacterOut) {
    ExpectRows({
        {"abcdef", "ReadXChars(2, 3)", [](Strings& c) { return Value(c.ReadXChars(2, 3)); }, "bcd", 1},
        {"abcdef", "ReadXChars(0, 2)", [](Strings& c) { return Value(c.ReadXChars(0, 2)); }, "ab", 1},
        {"abcdef", "ReadXChars(4, 3)", [](Strings& c) { return Value(c.ReadXChars(4, 3)); }, "de", 1},
        {"abcdef", "ReadXChars(6, 1)", [](Strings& c) { return Value(c.ReadXChars(6, 1)); }, "", 1},
        {"abcdef", "ReadXChars(\"2\", absent)", [](Strings& c) { return Value(c.ReadXChars("2", Value())); }, "", 1},
        {kTooLong, "ReadXChars(39998, 5) counts the whole text", [](Strings& c) { return Value(c.ReadXChars(39998, 5)); }, "aa", 1},
    });
    // ReadXChars(7, 1) fails because the clamped end, 6, lies below the start. A count of -1 from
    // 1 puts the end at 0 with the same effect.
    ExpectFailures({
        {"abcdef", "ReadXChars(7, 1)", [](Strings& c) { return Value(c.ReadXChars(7, 1)); }, Fails::InvalidArgument},
        {"abcdef", "ReadXChars(-1, 2)", [](Strings& c) { return Value(c.ReadXChars(-1, 2)); }, Fails::InvalidArgument},
        {"abcdef", "ReadXChars(1, -1)", [](Strings& c) { return Value(c.ReadXChars(1, -1)); }, Fails::InvalidArgument},
    });
}

TEST(StringsSubstringToNext, AdvancingStopsOnTheLastCharacter) {
    Strings cursor;
    // Searching the still empty text just stores the comma, which SubstringToNext then uses as its
    // separator.
    cursor.IndexOf(",");
    cursor.SetStrng("a,b,c");
    // The commas stand at 2 and 4, so the cursor goes to 3 and then 5. With no comma left the
    // piece runs to the end of the text and the cursor is set to Length, 5. Further calls
    // therefore return "c" again, and neither the piece nor the cursor changes from then on.
    const struct {
        const char* piece;
        int pointer;
    } steps[] = {{"a", 3}, {"b", 5}, {"c", 5}, {"c", 5}};
    for (const auto& step : steps) {
        EXPECT_EQ(cursor.SubstringToNext(true), step.piece);
        EXPECT_EQ(cursor.Pointer(), step.pointer);
    }

    // The new text puts the cursor at 1 and keeps the comma. Without the advance flag the cursor
    // stays there, so both calls return the same piece.
    cursor.SetStrng("a,b,c");
    EXPECT_EQ(cursor.SubstringToNext(), "a");
    EXPECT_EQ(cursor.SubstringToNext(false), "a");
    EXPECT_EQ(cursor.Pointer(), 1);

    // With no comma to find, advancing sets the cursor to Length, which is 0 here. A search cannot
    // start at 0, hence the throw on the second call.
    cursor.SetStrng("");
    EXPECT_EQ(cursor.SubstringToNext(true), "");
    EXPECT_EQ(cursor.Pointer(), 0);
    EXPECT_THROW(cursor.SubstringToNext(true), InvalidArgumentError);
}

// Reading the last character sets the cursor to -1 in the same call. A reading loop has to look at
// Pointer before it calls again, since a call at -1 throws and leaves -1 in place.
TEST(StringsGetChar, ReadsToTheEndThenTheCursorIsMinusOne) {
    Strings cursor;
    cursor.SetStrng("ab");
    EXPECT_EQ(cursor.GetChar(), "a");
    EXPECT_EQ(cursor.Pointer(), 2);
    EXPECT_EQ(cursor.GetChar(), "b");
    EXPECT_EQ(cursor.Pointer(), -1);
    EXPECT_THROW(cursor.GetChar(), InvalidArgumentError);
    EXPECT_EQ(cursor.Pointer(), -1);

    Strings fresh;  // cursor 0 counts as 1
    EXPECT_EQ(fresh.GetChar(), "");
    EXPECT_EQ(fresh.Pointer(), -1);
}

// Past the end CharAt returns the text "-1", and CharCodeAt takes the first character of that, so
// 45 or "2D" can mean a real hyphen or a position past the end. The code is a number by default
// and uppercase hex text with the flag: A is 65 or "41", and a line feed is "A" without a leading
// zero.
TEST(StringsCharAt, CharactersCodesAndTheMinusOnePastTheEnd) {
    ExpectRows({
        {"abc", "CharAt(2)", [](Strings& c) { return Value(c.CharAt(2)); }, "b", 1},
        {"abc", "CharAt(4)", [](Strings& c) { return Value(c.CharAt(4)); }, "-1", 1},
        {"Az", "CharCodeAt(1)", [](Strings& c) { return c.CharCodeAt(1); }, 65, 1},
        {"Az", "CharCodeAt(1, True)", [](Strings& c) { return c.CharCodeAt(1, true); }, "41", 1},
        {"Az", "CharCodeAt(2)", [](Strings& c) { return c.CharCodeAt(2); }, 122, 1},
        {"Az", "CharCodeAt(3): the \"-\" of \"-1\"", [](Strings& c) { return c.CharCodeAt(3); }, 45, 1},
        {"Az", "CharCodeAt(3, True)", [](Strings& c) { return c.CharCodeAt(3, true); }, "2D", 1},
        {"\n", "CharCodeAt(1, True): no leading zero", [](Strings& c) { return c.CharCodeAt(1, true); }, "A", 1},
        {"\xE9", "CharCodeAt(1): bytes above 127", [](Strings& c) { return c.CharCodeAt(1); }, 233, 1},
        {"\xE9", "CharCodeAt(1, True)", [](Strings& c) { return c.CharCodeAt(1, true); }, "E9", 1},
    });
    // Position 0 is refused here, whereas ReadXChars and Substring count it as 1.
    ExpectFailures({
        {"abc", "CharAt(0)", [](Strings& c) { return Value(c.CharAt(0)); }, Fails::InvalidArgument},
        {"abc", "CharCodeAt(-1)", [](Strings& c) { return c.CharCodeAt(-1); }, Fails::InvalidArgument},
        {"abc", "CharCodeAt(1, \"yes\")", [](Strings& c) { return c.CharCodeAt(1, "yes"); }, Fails::TypeMismatch},
    });
}

// The replacing members after a number of GetChar calls on "abcdef".
TEST(StringsReplacing, ThePieceBeforeAndTheTailFromTheCursor) {
    // The number of reads matters because the replacing members use the cursor to decide what to
    // keep.
    struct Row {
        int reads;  // GetChar calls first
        const char* call;
        CursorCall run;
        Value result;
        const char* text;  // afterwards
        int pointer;       // afterwards
    };
    // ReplacePtrChar replaces the character before the cursor. After two reads the cursor is 3, so
    // b gives way to XY and the cursor becomes 3 + 2 = 5. ReplaceCharAt keeps what precedes the
    // given position but takes the tail from the cursor, so the two fit together just after that
    // character has been read. With the cursor at 1 the tail starts again at a, giving ab, X and
    // abcd. Its cursor ends at the position plus the length of the new text, 3 + 1 = 4.
    const Row rows[] = {
        {2, "ReplacePtrChar(\"XY\"): the cursor passes the c",
         [](Strings& c) { return Value(c.ReplacePtrChar("XY")); }, "aXYcdef", "aXYcdef", 5},
        {6, "ReplacePtrChar(\"\") after the last character",
         [](Strings& c) { c.SetPointer(7); return Value(c.ReplacePtrChar("")); }, "abcde", "abcde", 7},
        {3, "ReplaceCharAt(3, \"X\") right after reading it",
         [](Strings& c) { return c.ReplaceCharAt(3, "X"); }, "abXdef", "abXdef", 4},
        {0, "ReplaceCharAt(3, \"X\") with the cursor at 1 repeats the start",
         [](Strings& c) { return c.ReplaceCharAt(3, "X"); }, "abXabcd", "abXabcd", 4},
        {0, "ReplaceCharAt(0, \"X\")", [](Strings& c) { return c.ReplaceCharAt(0, "X"); }, false, "abcdef", 1},
        {6, "ReplaceCharAt(6, \"X\") with the cursor at -1",
         [](Strings& c) { return c.ReplaceCharAt(6, "X"); }, false, "abcdef", -1},
        {1, "ReplaceCharAt(1, True)", [](Strings& c) { return c.ReplaceCharAt(1, true); }, false, "abcdef", 2},
    };
    for (const Row& row : rows) {
        Strings cursor;
        cursor.SetStrng("abcdef");
        // Six reads use up the text and leave the cursor at -1, which is why one row sets it to 7
        // before replacing.
        for (int i = 0; i < row.reads; ++i) cursor.GetChar();
        EXPECT_EQ(row.run(cursor), row.result) << row.call;
        EXPECT_EQ(cursor.Strng(), row.text) << row.call;
        EXPECT_EQ(cursor.Pointer(), row.pointer) << row.call;
    }
}

// The new text is stored before the cursor is moved. The cursor would become 2 + 40000 = 40002,
// which does not fit, so the call fails with the text already changed and the cursor still at 2.
TEST(StringsReplacing, ACursorPast32767KeepsTheNewTextAndTheOldCursor) {
    const std::string insert(40000, 'x');
    Strings cursor;
    cursor.SetStrng("abc");
    cursor.GetChar();  // cursor 2
    EXPECT_THROW(cursor.ReplacePtrChar(insert), OverflowError);
    EXPECT_EQ(cursor.Strng(), insert + "bc");
    EXPECT_EQ(cursor.Pointer(), 2);

    cursor.SetStrng("abc");
    cursor.GetChar();
    // False is returned here although the text has changed, so a caller cannot take False to mean
    // that nothing happened.
    EXPECT_EQ(cursor.ReplaceCharAt(1, insert), Value(false));
    EXPECT_EQ(cursor.Strng(), insert + "bc");
    EXPECT_EQ(cursor.Pointer(), 2);

    // At 1 there is no character before the cursor to replace, and 5 is more than one past the end
    // of "abc". Both are refused before the text is touched.
    for (const int pointer : {1, 5}) {
        cursor.SetStrng("abc");
        cursor.SetPointer(pointer);
        EXPECT_THROW(cursor.ReplacePtrChar("X"), InvalidArgumentError) << pointer;
        EXPECT_EQ(cursor.Strng(), "abc");
    }
}

// ToEndofStrFromChar starts at the match position plus the length of the sought text: "key=" at 1
// gives 1 + 4 = 5, the v. A miss counts as position 0, so the start is then the length alone: 1
// for "=", the whole text; 2 for "==", which loses the a; 4 for "wxyz", past the end of "ab".
TEST(StringsCutAtOccurrence, FirstAndLastOccurrences) {
    // InstrRevtoChar returns the text from the last occurrence on, or absent when there is none.
    // SubstringToLastChar stops at the first character of that occurrence and includes it: in
    // "a::b::c" it stands at 5, giving "a::b:". The two pieces therefore share that character.
    // StringToEndMinus drops characters from the end and gives absent, not an empty text, when
    // none would be left.
    ExpectRows({
        {"key=value", "ToEndofStrFromChar(\"=\")", [](Strings& c) { return Value(c.ToEndofStrFromChar("=")); }, "value", 1},
        {"KEY=v", "ToEndofStrFromChar(\"key=\")", [](Strings& c) { return Value(c.ToEndofStrFromChar("key=")); }, "v", 1},
        {"key=", "ToEndofStrFromChar(\"=\")", [](Strings& c) { return Value(c.ToEndofStrFromChar("=")); }, "", 1},
        {"a::b", "ToEndofStrFromChar(\"::\")", [](Strings& c) { return Value(c.ToEndofStrFromChar("::")); }, "b", 1},
        {"abc", "ToEndofStrFromChar(\"=\") not found: whole text", [](Strings& c) { return Value(c.ToEndofStrFromChar("=")); }, "abc", 1},
        {"abc", "ToEndofStrFromChar(\"==\") not found: from 2", [](Strings& c) { return Value(c.ToEndofStrFromChar("==")); }, "bc", 1},
        {"ab", "ToEndofStrFromChar(\"wxyz\") not found", [](Strings& c) { return Value(c.ToEndofStrFromChar("wxyz")); }, "", 1},
        {"", "ToEndofStrFromChar(\"\") on an empty text", [](Strings& c) { return Value(c.ToEndofStrFromChar("")); }, "", 1},
        {"abcdef", "StringToEndMinus(2)", [](Strings& c) { return c.StringToEndMinus(2); }, "abcd", 1},
        {"abcdef", "StringToEndMinus(0)", [](Strings& c) { return c.StringToEndMinus(0); }, "abcdef", 1},
        {"abcdef", "StringToEndMinus(5)", [](Strings& c) { return c.StringToEndMinus(5); }, "a", 1},
        {"abcdef", "StringToEndMinus(6)", [](Strings& c) { return c.StringToEndMinus(6); }, Value(), 1},
        {"abcdef", "StringToEndMinus(-1)", [](Strings& c) { return c.StringToEndMinus(-1); }, "abcdef", 1},
        {"a/b/c", "InstrRevtoChar(\"/\")", [](Strings& c) { return c.InstrRevtoChar("/"); }, "/c", 1},
        {"a/b/c", "SubstringToLastChar(\"/\")", [](Strings& c) { return Value(c.SubstringToLastChar("/")); }, "a/b/", 1},
        {"a::b::c", "InstrRevtoChar(\"::\")", [](Strings& c) { return c.InstrRevtoChar("::"); }, "::c", 1},
        {"a::b::c", "SubstringToLastChar(\"::\")", [](Strings& c) { return Value(c.SubstringToLastChar("::")); }, "a::b:", 1},
        {"aXbxc", "InstrRevtoChar(\"X\") ignores case", [](Strings& c) { return c.InstrRevtoChar("X"); }, "xc", 1},
        {"a/b", "InstrRevtoChar(\"x\")", [](Strings& c) { return c.InstrRevtoChar("x"); }, Value(), 1},
        {"a/b", "SubstringToLastChar(\"x\")", [](Strings& c) { return Value(c.SubstringToLastChar("x")); }, "", 1},
        {"abc", "InstrRevtoChar(\"\") is found at Length", [](Strings& c) { return c.InstrRevtoChar(""); }, "c", 1},
        {"", "InstrRevtoChar(\"\") on an empty text", [](Strings& c) { return c.InstrRevtoChar(""); }, Value(), 1},
    });
}

// The rows expecting Nothing mark where Length is not needed. InstrRevtoChar takes it after a
// match but not after a miss, and SubstringToNext takes it when it advances or finds no
// occurrence. Two rows set the cursor back to 1 because IndexOf has just moved it past the b they
// are to find.
TEST(StringsFurtherFailures, TextsPast32767FailWhereLengthIsTaken) {
    ExpectFailures({
        {kTooLong, "CharAt(1)", [](Strings& c) { return Value(c.CharAt(1)); }, Fails::Overflow},
        {kTooLong, "CharCodeAt(1)", [](Strings& c) { return c.CharCodeAt(1); }, Fails::Overflow},
        {kTooLong, "GetChar()", [](Strings& c) { return Value(c.GetChar()); }, Fails::Overflow},
        {kTooLong, "ToEndofStrFromChar(\"a\")", [](Strings& c) { return Value(c.ToEndofStrFromChar("a")); }, Fails::Overflow},
        {kTooLong, "StringToEndMinus(1)", [](Strings& c) { return c.StringToEndMinus(1); }, Fails::Overflow},
        {kTooLong, "InstrRevtoChar(\"a\") found", [](Strings& c) { return c.InstrRevtoChar("a"); }, Fails::Overflow},
        {kTooLong, "SubstringToNext() with no occurrence",
         [](Strings& c) { c.IndexOf("b"); return Value(c.SubstringToNext()); }, Fails::Overflow},
        {"ab" + kTooLong, "SubstringToNext(True) up to an occurrence",
         [](Strings& c) { c.IndexOf("b"); c.SetPointer(1); return Value(c.SubstringToNext(true)); }, Fails::Overflow},
        {"ab" + kTooLong, "SubstringToNext() up to an occurrence, not advancing",
         [](Strings& c) { c.IndexOf("b"); c.SetPointer(1); return Value(c.SubstringToNext()); }, Fails::Nothing},
        {kTooLong, "InstrRevtoChar(\"b\") not found", [](Strings& c) { return c.InstrRevtoChar("b"); }, Fails::Nothing},
        {kTooLong, "SubstringToLastChar(\"a\")", [](Strings& c) { return Value(c.SubstringToLastChar("a")); }, Fails::Nothing},
        {kTooLong, "ReadXChars(1, 2)", [](Strings& c) { return Value(c.ReadXChars(1, 2)); }, Fails::Nothing},
    });
    // ReplaceCharAt reports the overflow as False instead of raising it, so it is checked as a
    // result and not as a failure.
    ExpectRows({
        {kTooLong, "ReplaceCharAt(1, \"x\") gives False", [](Strings& c) { return c.ReplaceCharAt(1, "x"); }, false, 1},
    });
}

}  // namespace
