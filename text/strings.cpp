// The string cursor's members. Two rules do the work that most members share:
//   - the forward search: the first match at or after a start position, letters compared
//     without case; a start below 1 is an invalid argument, a start past the end finds nothing;
//   - the piece: count characters from a start position, fewer when the text ends first, and
//     the empty text past the end; a start below 1 or a negative count is an invalid argument.
// Positions are worked out in 64 bits and checked against the 16-bit cursor only where they are
// stored, so an intermediate result never wraps.
#include "text/strings.h"

#include <algorithm>
#include <limits>

namespace {

constexpr long long kMaxLength = Strings::kMaxLength;
// Arguments beyond a 32-bit position are refused before any arithmetic is done with them.
constexpr long long kMaxArgument = std::numeric_limits<int32_t>::max();

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(char a, char b) { return FoldCase(a) == FoldCase(b); }

long long ToPosition(const Value& value) {
    const long long n = value.AsNumber();
    if (n > kMaxArgument || n < -kMaxArgument) throw OverflowError("position or count out of range");
    return n;
}

int16_t ToCursor(long long position) {
    if (position > kMaxLength || position < std::numeric_limits<int16_t>::min()) {
        throw OverflowError("cursor position past " + std::to_string(kMaxLength));
    }
    return static_cast<int16_t>(position);
}

std::string HexDigits(unsigned code) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (code >= 16) text += kDigits[code / 16];
    text += kDigits[code % 16];
    return text;
}

}  // namespace

long long Strings::ForwardSearch(long long start, const std::string& sought) const {
    if (start < 1) throw InvalidArgumentError("search starts before position 1");
    const long long size = static_cast<long long>(StrValue.size());
    if (start > size) return 0;
    const auto from = StrValue.begin() + (start - 1);
    const auto found = std::search(from, StrValue.end(), sought.begin(), sought.end(), SameIgnoringCase);
    if (found == StrValue.end() && !sought.empty()) return 0;
    return (found - StrValue.begin()) + 1;
}

long long Strings::BackwardSearch(const std::string& sought) const {
    if (StrValue.empty()) return 0;
    const long long size = static_cast<long long>(StrValue.size());
    if (sought.empty()) return size;
    const auto found = std::find_end(StrValue.begin(), StrValue.end(), sought.begin(), sought.end(), SameIgnoringCase);
    if (found == StrValue.end()) return 0;
    return (found - StrValue.begin()) + 1;
}

std::string Strings::Piece(long long start, long long count) const {
    if (start < 1) throw InvalidArgumentError("piece starts before position 1");
    if (count < 0) throw InvalidArgumentError("negative character count");
    if (start > static_cast<long long>(StrValue.size())) return {};
    return StrValue.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

void Strings::SetStrng(const Value& it) {
    StrValue = it.AsText();
    PtrValue = 1;
}

std::string Strings::Strng() const { return StrValue; }

int16_t Strings::Pointer() const { return PtrValue; }

// Positive values are stored as given, so the setter can move the cursor forward; positions past
// the end are a state every member already handles.
void Strings::SetPointer(const Value& strPointer) {
    const int16_t position = ToCursor(strPointer.AsNumber());
    PtrValue = position == 0 ? 1 : position;
}

int16_t Strings::Length() const {
    if (static_cast<long long>(StrValue.size()) > kMaxLength) {
        throw OverflowError("text longer than " + std::to_string(kMaxLength) + " characters");
    }
    return static_cast<int16_t>(StrValue.size());
}

// Counts the whole text here, not through Length, so long texts are read without overflow.
std::string Strings::ReadXChars(Value StartAt, Value leng) const {
    long long start = ToPosition(StartAt);
    if (start == 0) start = 1;
    long long count = ToPosition(leng);
    const long long size = static_cast<long long>(StrValue.size());
    if (start + count > size) count = size - start;
    return Piece(start, count);
}

std::string Strings::Substring(Value X, Value Y) const {
    long long first = ToPosition(X);
    if (first == 0) first = 1;
    long long end = ToPosition(Y);
    if (end > Length()) end = Length();
    return Piece(first, end - first);
}

Value Strings::ToEndOfStr(Value from) const {
    long long first = ToPosition(from);
    if (first == 0) first = 1;
    if (first > Length()) return Value(-1);
    return Value(Piece(first, Length()));
}

int Strings::IndexOf(const Value& it, const Value& StartAt) {
    const long long start = ToPosition(StartAt);
    const std::string sought = it.AsText();
    const long long found = ForwardSearch(start, sought);
    LastSearch = sought;  // kept even when the cursor update below overflows
    PtrValue = ToCursor(found + 1);
    return static_cast<int>(found);
}

int Strings::NextIndexOf(const Value& ChangePtrChrTo) {
    if (!ChangePtrChrTo.EqualsAbsent()) LastSearch = ChangePtrChrTo.AsText();
    if (PtrValue > Length()) return -1;
    const long long found = ForwardSearch(PtrValue, LastSearch);
    PtrValue = ToCursor(found + 1);
    return static_cast<int>(found);
}

// The search begins one past startPos, so a match at startPos itself is not seen.
std::string Strings::SubstringToChar(const Value& startPos, const Value& EndChr) const {
    const long long start = ToPosition(startPos);
    const long long found = ForwardSearch(start + 1, EndChr.AsText());
    if (found == 0) return {};
    return Piece(start, found - start);
}

std::string Strings::SubstringToNext(const Value& advPtr) {
    const bool advance = advPtr.AsBool();
    const long long cursor = PtrValue;
    const long long found = ForwardSearch(cursor, LastSearch);
    if (found > 0) {
        std::string piece = Piece(cursor, found - cursor);
        if (advance) PtrValue = static_cast<int16_t>(found + 1 <= Length() ? found + 1 : Length());
        return piece;
    }
    const int16_t length = Length();
    std::string rest = Piece(cursor, length);
    if (advance) PtrValue = length;
    return rest;
}

std::string Strings::CharAt(const Value& X) const {
    const long long position = ToPosition(X);
    if (position > Length()) return "-1";
    return Piece(position, 1);
}

std::string Strings::GetChar() {
    if (PtrValue == 0) PtrValue = 1;
    std::string c = Piece(PtrValue, 1);
    if (PtrValue < Length()) {
        ++PtrValue;
    } else {
        PtrValue = -1;
    }
    return c;
}

Value Strings::CharCodeAt(const Value& X, const Value& inHex) const {
    const std::string c = CharAt(X);
    const unsigned code = static_cast<unsigned char>(c.front());  // CharAt never gives ""
    if (inHex.AsBool()) return Value(HexDigits(code));
    return Value(static_cast<int>(code));
}

std::string Strings::ReplacePtrChar(const Value& ins) {
    const long long cursor = PtrValue;
    const std::string head = Piece(1, cursor - 2);
    const std::string tail = Piece(cursor, Length() - cursor + 1);
    const std::string text = ins.AsText();
    StrValue = head + text + tail;
    PtrValue = ToCursor(cursor + static_cast<long long>(text.size()));  // the new text stays
    return StrValue;
}

// The tail starts at the cursor, not after xpos: right after GetChar has read xpos that is the
// same place, anywhere else part of the text is repeated or lost. Callers rely on it.
Value Strings::ReplaceCharAt(const Value& xpos, const Value& ins) {
    try {
        const long long position = ToPosition(xpos);
        const std::string head = Piece(1, position - 1);
        const std::string tail = Piece(PtrValue, Length() - position + 1);
        const std::string text = ins.AsText();
        StrValue = head + text + tail;
        PtrValue = ToCursor(position + static_cast<long long>(text.size()));
        return Value(StrValue);
    } catch (const CursorError&) {
        return Value(false);
    }
}

// When StartChar does not occur, the start is its own length: a one-character StartChar then
// gives the whole text, a longer one the text from that position on.
std::string Strings::ToEndofStrFromChar(const Value& StartChar) const {
    const std::string sought = StartChar.AsText();
    const long long start = ForwardSearch(1, sought) + static_cast<long long>(sought.size());
    const long long count = Length() - start + 1;
    if (count < 0 || start < 1) return {};
    return Piece(start, count);
}

Value Strings::StringToEndMinus(const Value& xChars) const {
    const long long count = Length() - ToPosition(xChars);
    if (count < 1) return Value();
    return Value(Piece(1, count));
}

Value Strings::InstrRevtoChar(const Value& xChar) const {
    const long long found = BackwardSearch(xChar.AsText());
    if (found == 0) return Value();
    return Value(Piece(found, Length()));
}

std::string Strings::SubstringToLastChar(const Value& xChar) const {
    return Piece(1, BackwardSearch(xChar.AsText()));
}
