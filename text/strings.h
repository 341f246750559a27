// Strings: a string cursor. It holds one text, a cursor position and the text it last searched
// for, and offers searches and cuts on that text. Positions count from 1 and a search that finds
// nothing gives 0; searches ignore the case of the letters A to Z; every character is one byte.
//
// Positions and the text's length are 16-bit: a text longer than 32,767 characters makes every
// member that needs the length fail with OverflowError, and so does a new cursor position past
// 32,767. Arguments are Values: positions and counts may be numbers, texts holding numbers, or
// absent (0); texts may be texts, numbers (their decimal text) or absent (empty).
//
// The members keep their long-standing clamps and quirks, because callers cut requests with
// them: Substring's end is clamped to Length and so never includes the last character,
// ToEndOfStr gives the number -1 past the end, a search moves the cursor to one past the match
// (to 1 after a miss), and ReplaceCharAt takes its tail from the cursor. A failing member throws
// one of the CursorError kinds; only IndexOf, NextIndexOf (LastSearch), GetChar (a cursor of 0
// becomes 1) and ReplacePtrChar (the new text) may have changed the state before they throw.
// ReplaceCharAt catches its failures and gives False.
#pragma once

#include "text/value.h"

#include <cstdint>
#include <limits>
#include <string>

class Strings {
public:
    // The longest text, and the furthest cursor position, the 16-bit cursor holds.
    static constexpr int16_t kMaxLength = std::numeric_limits<int16_t>::max();

    // The text the cursor works on; setting it puts the cursor at 1 and keeps LastSearch.
    void SetStrng(const Value& it);
    std::string Strng() const;

    // The cursor. Setting 0 gives 1; every other value, negative ones included, is stored.
    int16_t Pointer() const;
    void SetPointer(const Value& strPointer);

    int16_t Length() const;

    // leng characters from StartAt (0 counts as 1); when the text ends first, the count becomes
    // what is left after StartAt, so the last character is then left out.
    std::string ReadXChars(Value StartAt, Value leng) const;

    // The characters at X up to Y - 1, with X 0 counted as 1 and Y clamped to Length.
    std::string Substring(Value X, Value Y) const;

    // Everything from `from` (0 counted as 1) to the end, or the number -1 past the end.
    Value ToEndOfStr(Value from) const;

    // Searches from StartAt for `it`; LastSearch := it, cursor := result + 1.
    int IndexOf(const Value& it, const Value& StartAt = Value(1));

    // Searches from the cursor for LastSearch, first replaced by ChangePtrChrTo unless that
    // equals absent (absent, "", 0). Gives -1, changing nothing more, when the cursor is past
    // the end; otherwise cursor := result + 1.
    int NextIndexOf(const Value& ChangePtrChrTo = Value());

    // The text from startPos up to the next EndChr that begins after startPos; empty when none.
    std::string SubstringToChar(const Value& startPos, const Value& EndChr) const;

    // The text from the cursor up to the next LastSearch, or to the end. With advPtr the cursor
    // moves one past the start of that occurrence, but never beyond the last character.
    std::string SubstringToNext(const Value& advPtr = Value(false));

    // The character at X, or the text "-1" past the end.
    std::string CharAt(const Value& X) const;

    // The character under the cursor (empty past the end); the cursor then advances, or becomes
    // -1 once it has read the last character.
    std::string GetChar();

    // The byte code of CharAt(X) (45, the "-" of "-1", past the end), as a number, or with inHex
    // as capital hexadecimal text.
    Value CharCodeAt(const Value& X, const Value& inHex = Value(false)) const;

    // Replaces the character before the cursor (the one GetChar read last) by ins; the cursor
    // ends at its old place + the length of ins.
    std::string ReplacePtrChar(const Value& ins);

    // The text before xpos, then ins, then the text from the cursor on; cursor := xpos + the
    // length of ins. Gives False on any failure.
    Value ReplaceCharAt(const Value& xpos, const Value& ins);

    // Everything after the first StartChar; when there is none, the text from the position
    // StartChar's length on.
    std::string ToEndofStrFromChar(const Value& StartChar) const;

    // The text without its last xChars characters, or absent when nothing would be left.
    Value StringToEndMinus(const Value& xChars) const;

    // The last xChar and everything after it, or absent when there is none.
    Value InstrRevtoChar(const Value& xChar) const;

    // The text up to and including the first character of the last xChar; empty when none.
    std::string SubstringToLastChar(const Value& xChar) const;

private:
    long long ForwardSearch(long long start, const std::string& sought) const;
    long long BackwardSearch(const std::string& sought) const;
    std::string Piece(long long start, long long count) const;

    std::string StrValue;
    int16_t PtrValue = 0;
    std::string LastSearch;
};
