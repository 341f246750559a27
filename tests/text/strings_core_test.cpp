// The string cursor's state and its search and cut members: the request-line walk the parser
// does, the clamps, the failure kinds and what a failing member has already changed.
#include "text/strings.h"

#include "cursor_rows.h"

#include <gtest/gtest.h>

namespace {

// Positions in these tests count from 1. This text is 20 long, with the slash at 5, a.html from 6
// to 11 and HTTP/1.1 from 13, so 21 is the first position past the end.
const std::string kRequestLine = "GET /a.html HTTP/1.1";  // blanks at 4 and 12
// Longer than 32,767, the highest value that Length and the cursor can take. Members that need the
// length of this text raise Overflow, even for a piece near its start.
const std::string kTooLong(40000, 'a');

// The steps share one cursor and depend on their order, because NextIndexOf goes on from the
// search text and position that earlier steps left. Substring in between moves nothing. The miss
// returns 0 and puts the cursor back to 1, so the last step finds the first blank again.
TEST(StringsRequestLine, IndexOfThenNextIndexOfWalkTheBlanks) {
    Strings cursor;
    cursor.SetStrng(kRequestLine);
    // result is what the call returns and pointer is the cursor after it, one past the start of a
    // match: a blank found at 4 leaves 5.
    struct Step {
        const char* call;
        CursorCall run;
        Value result;
        int pointer;
    };
    const Step steps[] = {
        {"IndexOf(\" \", 1)", [](Strings& c) { return Value(c.IndexOf(" ", 1)); }, 4, 5},
        {"NextIndexOf()", [](Strings& c) { return Value(c.NextIndexOf()); }, 12, 13},
        {"Substring(6, 12)", [](Strings& c) { return Value(c.Substring(6, 12)); }, "a.html", 13},
        {"NextIndexOf() misses", [](Strings& c) { return Value(c.NextIndexOf()); }, 0, 1},
        {"NextIndexOf() from 1 again", [](Strings& c) { return Value(c.NextIndexOf()); }, 4, 5},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.run(cursor), step.result) << step.call;
        EXPECT_EQ(cursor.Pointer(), step.pointer) << step.call;
    }
}

// The end given to Substring is the position it stops before, so 6 and 12 give positions 6 to 11.
// An end past the text is clamped to Length and still left out: 13 and 99 become 13 and 20, which
// drops the final 1. ToEndOfStr keeps the last character and answers a start past the end with the
// number -1. A start of 0 or absent counts as 1 for Substring. The cursor stays at 1 throughout.
TEST(StringsCuts, ClampsAndDefaultsOfSubstringSubstringToCharAndToEndOfStr) {
    ExpectRows({
        {kRequestLine, "SubstringToChar(1, \" \")", [](Strings& c) { return Value(c.SubstringToChar(1, " ")); }, "GET", 1},
        {"?x=1", "SubstringToChar(1, \"?\"): a match at the start is not seen",
         [](Strings& c) { return Value(c.SubstringToChar(1, "?")); }, "", 1},
        {"a.html?x=1&y=2", "SubstringToChar(1, \"?\")", [](Strings& c) { return Value(c.SubstringToChar(1, "?")); }, "a.html", 1},
        {"GET", "SubstringToChar(0, \"x\"): not found", [](Strings& c) { return Value(c.SubstringToChar(0, "x")); }, "", 1},
        {kRequestLine, "Substring(0, 4)", [](Strings& c) { return Value(c.Substring(0, 4)); }, "GET", 1},
        {kRequestLine, "Substring(absent, 4)", [](Strings& c) { return Value(c.Substring(Value(), 4)); }, "GET", 1},
        {kRequestLine, "Substring(\"6\", \"12\")", [](Strings& c) { return Value(c.Substring("6", "12")); }, "a.html", 1},
        {kRequestLine, "Substring(13, 99): end clamped to Length, last character left out",
         [](Strings& c) { return Value(c.Substring(13, 99)); }, "HTTP/1.", 1},
        {kRequestLine, "Substring(6, 6)", [](Strings& c) { return Value(c.Substring(6, 6)); }, "", 1},
        {kRequestLine, "ToEndOfStr(13)", [](Strings& c) { return c.ToEndOfStr(13); }, "HTTP/1.1", 1},
        {kRequestLine, "ToEndOfStr(0)", [](Strings& c) { return c.ToEndOfStr(0); }, kRequestLine, 1},
        {kRequestLine, "ToEndOfStr(20)", [](Strings& c) { return c.ToEndOfStr(20); }, "1", 1},
        {kRequestLine, "ToEndOfStr(21): the number -1", [](Strings& c) { return c.ToEndOfStr(21); }, -1, 1},
        {"a?", "ToEndOfStr(3)", [](Strings& c) { return c.ToEndOfStr(3); }, -1, 1},
        {"a.html?x=1&y=2", "ToEndOfStr(8)", [](Strings& c) { return c.ToEndOfStr(8); }, "x=1&y=2", 1},
    });
}

// The cursor ends one past the start of the match, however long the sought text is: "get" found at
// 1 leaves 2, not 4. A miss returns 0 and sets the cursor to 1. That differs from NextIndexOf with
// the cursor already past the end, which returns -1 and leaves the cursor where it was. An empty
// search text matches at the start position while that lies within the text, so 7 is found and 21
// is not.
TEST(StringsSearches, IgnoreCaseAndMoveTheCursorPastTheMatch) {
    ExpectRows({
        {kRequestLine, "IndexOf(\"get\")", [](Strings& c) { return Value(c.IndexOf("get")); }, 1, 2},
        {kRequestLine, "IndexOf(\"X\") misses", [](Strings& c) { return Value(c.IndexOf("X")); }, 0, 1},
        {kRequestLine, "IndexOf(\" \", \"5\")", [](Strings& c) { return Value(c.IndexOf(" ", "5")); }, 12, 13},
        {kRequestLine, "IndexOf(\"\", 7): empty is found at the start", [](Strings& c) { return Value(c.IndexOf("", 7)); }, 7, 8},
        {kRequestLine, "IndexOf(\"\", 21)", [](Strings& c) { return Value(c.IndexOf("", 21)); }, 0, 1},
        {kRequestLine, "IndexOf(1): a number is sought as its text", [](Strings& c) { return Value(c.IndexOf(1)); }, 18, 19},
        {"\xC9\xE9", "IndexOf(\"\\xE9\"): bytes above 127 do not fold", [](Strings& c) { return Value(c.IndexOf("\xE9")); }, 2, 3},
        {"ab ", "IndexOf(\" \") matching the last character", [](Strings& c) { return Value(c.IndexOf(" ")); }, 3, 4},
        {"ab ", "NextIndexOf() past the end gives -1 and keeps the cursor",
         [](Strings& c) { c.IndexOf(" "); return Value(c.NextIndexOf()); }, -1, 4},
        {kRequestLine, "NextIndexOf(\"/\") searches from the cursor for the new text",
         [](Strings& c) { return Value(c.NextIndexOf("/")); }, 5, 6},
    });
}

TEST(StringsSearches, LastSearchSurvivesNewTextsAndAbsentLikeArguments) {
    // These are the values that equal absent, so NextIndexOf falls back on the remembered search
    // text; 0 is not sought as the text "0". SetStrng puts the cursor back to 1 but keeps that
    // search text, and the slash of "a b/c" is found at 4.
    const Value keeping[] = {Value(), Value(""), Value(0), Value(false)};
    for (const Value& argument : keeping) {
        Strings cursor;
        cursor.SetStrng("x/y");
        cursor.IndexOf("/");
        cursor.SetStrng("a b/c");
        EXPECT_EQ(cursor.NextIndexOf(argument), 4) << testing::PrintToString(argument);
    }
}

// InvalidArgument stands for a position that cannot be used, Overflow for a number past 32,767 and
// TypeMismatch for a value that does not convert. In Substring(21, 99) the end is clamped to 20,
// which lies below the start.
TEST(StringsFailures, EachBadCallRaisesItsKind) {
    // The x lands at 32767. The match position itself still fits, but the cursor after it would
    // have to be 32768.
    std::string longWithMatchAtEnd(32766, 'a');
    longWithMatchAtEnd += 'x';
    ExpectFailures({
        {kRequestLine, "IndexOf(\" \", 0)", [](Strings& c) { return Value(c.IndexOf(" ", 0)); }, Fails::InvalidArgument},
        {kRequestLine, "Substring(6, 0)", [](Strings& c) { return Value(c.Substring(6, 0)); }, Fails::InvalidArgument},
        {kRequestLine, "Substring(21, 99): the end is clamped below the start",
         [](Strings& c) { return Value(c.Substring(21, 99)); }, Fails::InvalidArgument},
        {kRequestLine, "Substring(-1, 3)", [](Strings& c) { return Value(c.Substring(-1, 3)); }, Fails::InvalidArgument},
        {"GET", "SubstringToChar(0, \"E\") with a match", [](Strings& c) { return Value(c.SubstringToChar(0, "E")); }, Fails::InvalidArgument},
        {"GET", "SubstringToChar(-1, \"x\")", [](Strings& c) { return Value(c.SubstringToChar(-1, "x")); }, Fails::InvalidArgument},
        {kRequestLine, "ToEndOfStr(-1)", [](Strings& c) { return c.ToEndOfStr(-1); }, Fails::InvalidArgument},
        {kRequestLine, "NextIndexOf() after SetPointer(-3)",
         [](Strings& c) { c.SetPointer(-3); return Value(c.NextIndexOf()); }, Fails::InvalidArgument},
        {kTooLong, "Length()", [](Strings& c) { return Value(c.Length()); }, Fails::Overflow},
        {kTooLong, "Substring(1, 2)", [](Strings& c) { return Value(c.Substring(1, 2)); }, Fails::Overflow},
        {kTooLong, "ToEndOfStr(1)", [](Strings& c) { return c.ToEndOfStr(1); }, Fails::Overflow},
        {kTooLong, "NextIndexOf(\"a\")", [](Strings& c) { return Value(c.NextIndexOf("a")); }, Fails::Overflow},
        {kTooLong, "IndexOf(\"a\", 32767): cursor would pass 32767", [](Strings& c) { return Value(c.IndexOf("a", 32767)); }, Fails::Overflow},
        {longWithMatchAtEnd, "IndexOf(\"x\") at 32767", [](Strings& c) { return Value(c.IndexOf("x")); }, Fails::Overflow},
        {kRequestLine, "IndexOf(\" \", 5'000'000'000)", [](Strings& c) { return Value(c.IndexOf(" ", 5'000'000'000LL)); }, Fails::Overflow},
        {kRequestLine, "SetPointer(32768)", [](Strings& c) { c.SetPointer(32768); return Value(); }, Fails::Overflow},
        {kRequestLine, "IndexOf(True)", [](Strings& c) { return Value(c.IndexOf(true)); }, Fails::TypeMismatch},
        {kRequestLine, "Substring(\"six\", 12)", [](Strings& c) { return Value(c.Substring("six", 12)); }, Fails::TypeMismatch},
        {kRequestLine, "NextIndexOf(True)", [](Strings& c) { return Value(c.NextIndexOf(true)); }, Fails::TypeMismatch},
        {kRequestLine, "SetStrng(True)", [](Strings& c) { c.SetStrng(true); return Value(); }, Fails::TypeMismatch},
    });
}

// IndexOf and SubstringToChar work on the 40,000 characters without taking Length, so they succeed
// as long as the positions they produce stay within 32,767.
TEST(StringsFailures, LongTextsStillSearchWhereLengthIsNotNeeded) {
    std::string text = kTooLong;
    // Index 4 here is position 5 for the cursor, which leaves four characters before it for
    // SubstringToChar.
    text[4] = 'b';
    Strings cursor;
    cursor.SetStrng(text);
    EXPECT_EQ(cursor.IndexOf("B"), 5);
    EXPECT_EQ(cursor.SubstringToChar(1, "b"), "aaaa");
}

// A search text given to a failing IndexOf or NextIndexOf stays; nothing else changes.
TEST(StringsFailures, WhatAFailingMemberHasAlreadyChanged) {
    // What a failing call leaves behind is read in two ways: the text and cursor directly, and the
    // remembered search text by looking for it in a second text, where b, the slash and the full
    // stop stand at 2, 3 and 5.
    struct Row {
        const char* call;
        std::string text;
        int pointer;  // set before the call
        CursorCall run;
        Fails fails;
        int lastSearchAt;  // where NextIndexOf then finds LastSearch in "ab/c.d"
    };
    // Puts the full stop at 32767, so the search succeeds and storing the cursor is what fails.
    std::string matchAtEnd(32766, 'a');
    matchAtEnd += '.';
    // A last value of 2 means the earlier "b" is still remembered. That holds for IndexOf with
    // start 0, which is refused before it takes its search text, and for Substring, which never
    // sets one. The other rows show the new text already stored when the call fails.
    const Row rows[] = {
        {"IndexOf(\".\") overflowing its cursor", matchAtEnd, 1,
         [](Strings& c) { return Value(c.IndexOf(".")); }, Fails::Overflow, 5},
        {"NextIndexOf(\"/\") with the cursor at -1", "x/", -1,
         [](Strings& c) { return Value(c.NextIndexOf("/")); }, Fails::InvalidArgument, 3},
        {"NextIndexOf(\".\") on a text past 32767", kTooLong, 1,
         [](Strings& c) { return Value(c.NextIndexOf(".")); }, Fails::Overflow, 5},
        {"IndexOf(\".\", 0) fails before it searches", "x.", 1,
         [](Strings& c) { return Value(c.IndexOf(".", 0)); }, Fails::InvalidArgument, 2},
        {"Substring(\"/\", 3)", "x/", 2,
         [](Strings& c) { return Value(c.Substring("/", 3)); }, Fails::TypeMismatch, 2},
    };
    for (const Row& row : rows) {
        Strings cursor;
        // The text is still empty, so this search misses and serves just to store "b". It has to
        // come before the set-up below, because a miss also moves the cursor.
        cursor.IndexOf("b");  // LastSearch "b", found at 2 in "ab/c.d"
        cursor.SetStrng(row.text);
        // Has to follow SetStrng, which sets the cursor itself.
        cursor.SetPointer(row.pointer);
        EXPECT_EQ(FailureOf([&] { row.run(cursor); }), row.fails) << row.call;
        EXPECT_EQ(cursor.Strng(), row.text) << row.call;
        EXPECT_EQ(cursor.Pointer(), row.pointer) << row.call;
        // Besides supplying the second text, this puts the cursor back to 1. Without it, the row
        // that leaves -1 would make the next NextIndexOf throw.
        cursor.SetStrng("ab/c.d");
        EXPECT_EQ(cursor.NextIndexOf(), row.lastSearchAt) << row.call;
    }
}

// A new object has the cursor at 0, and setting a text moves it to 1.
TEST(StringsState, ANewObjectAndThePointerSetter) {
    Strings fresh;
    EXPECT_EQ(fresh.Length(), 0);
    EXPECT_EQ(fresh.Pointer(), 0);
    EXPECT_EQ(fresh.Strng(), "");
    EXPECT_THROW(fresh.NextIndexOf(), InvalidArgumentError);  // its search starts at 0

    // SetPointer turns 0 and absent into 1 but stores negative numbers as they are. It does not
    // compare the position with the text: 32767 is accepted on "abc", and later calls have to cope
    // with it.
    const struct {
        Value set;
        int reads;
    } rows[] = {{0, 1}, {Value(), 1}, {-3, -3}, {"7", 7}, {32767, 32767}, {-32768, -32768}};
    for (const auto& row : rows) {
        Strings cursor;
        cursor.SetStrng("abc");
        cursor.SetPointer(row.set);
        EXPECT_EQ(cursor.Pointer(), row.reads) << testing::PrintToString(row.set);
    }

    Strings cursor;
    // A number is stored as its decimal text.
    cursor.SetStrng(42);
    EXPECT_EQ(cursor.Strng(), "42");
    EXPECT_EQ(cursor.Pointer(), 1);
}

}  // namespace
