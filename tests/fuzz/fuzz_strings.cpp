// Fuzzes the string cursor with random sequences of member calls on random texts, including
// texts around the 32,767-character limit. Every call must either succeed or raise one of the
// three cursor failures (anything else is a finding), and:
//   - the members that only read leave the text and the cursor as they were;
//   - a failing member changes nothing, except GetChar (a cursor of 0 may have become 1) and
//     ReplacePtrChar (its new text stays when only the cursor update overflows);
//   - ReplaceCharAt never raises, and gives the new text or False;
//   - cut results are pieces of the text: prefixes, suffixes or inner pieces as each member says;
//   - searches leave the cursor one past what they found, and CharAt, GetChar and CharCodeAt
//     give one character or their past-the-end values.
#include "finding.h"
#include "text/strings.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Bounds the member calls one input can make, since a call may copy a text of over 32,000
// characters. The loop also stops earlier, as soon as the input's bytes run out.
constexpr int kMaxCalls = 64;

// Draws an argument for a member: a default Value, a bool, a number, a number written as text, a
// piece of the current text or random text. The mix matters because purely random values would
// seldom fall near an end of the text or match anything in it.
Value RandomValue(FuzzedDataProvider& in, const std::string& text) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return Value();
        case 1: return Value(in.ConsumeBool());
        case 2: return Value(in.ConsumeIntegralInRange<long long>(-3, 40));
        // Straddles 32,767, the largest value the int16_t cursor can hold, so that cursor
        // arithmetic is tried on both sides of it.
        case 3: return Value(in.ConsumeIntegralInRange<long long>(32765, 32769));
        case 4: return Value(in.ConsumeIntegral<long long>());
        case 5: return Value(std::to_string(in.ConsumeIntegralInRange<int>(-3, 40)));
        case 6:
            // On an empty text, size() - 1 would wrap round to a huge index, so that case falls
            // through to random text instead.
            if (!text.empty()) {  // a piece of the text, so that searches find something
                const size_t at = in.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
                // substr stops at the end of the text, so a length of 4 drawn at the last
                // character gives just that character. A length of 0 gives an empty text to search
                // for.
                return Value(text.substr(at, in.ConsumeIntegralInRange<size_t>(0, 4)));
            }
            [[fallthrough]];
        default: return Value(in.ConsumeRandomLengthString(8));
    }
}

// A text just below, at or above the cursor's limit.
std::string LongText(FuzzedDataProvider& in) {
    std::string unit = in.ConsumeRandomLengthString(4);
    // An empty unit would never make the text grow, and the loop below would not end.
    if (unit.empty()) unit = "a";
    const size_t size = in.ConsumeIntegralInRange<size_t>(32760, 32775);
    std::string text;
    while (text.size() < size) text += unit;
    // The last repetition may overshoot: a unit of 4 and a size of 32,761 build 32,764 characters,
    // which are cut back to 32,761 here.
    text.resize(size);
    return text;
}

// An empty piece is found in every text, the empty one too, so empty results pass here and in the
// two tests below.
bool IsPiece(const std::string& piece, const std::string& text) { return text.find(piece) != std::string::npos; }
bool IsPrefix(const std::string& piece, const std::string& text) { return text.starts_with(piece); }
bool IsSuffix(const std::string& piece, const std::string& text) { return text.ends_with(piece); }

// What a call that raised may have altered. A case that needs more than NothingChanged sets it
// before calling its member, because a throw skips the rest of the case.
enum class OnFailure { NothingChanged, PointerMayLeaveZero, TextMayStay };

}  // namespace

// Runs one cursor through a sequence of calls, each starting from the state the last one left.
// Each turn copies the text and the cursor, calls one member, checks its result inside the switch,
// and compares the state with the copies afterwards.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Strings cursor;
    if (in.ConsumeBool()) cursor.SetStrng(in.ConsumeRandomLengthString(64));

    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
        const std::string text = cursor.Strng();
        const int16_t pointer = cursor.Pointer();
        bool readsOnly = false;
        OnFailure onFailure = OnFailure::NothingChanged;
        bool failed = false;
        bool overflowed = false;
        try {
            // The numbers 19 and 20 have no case of their own and both reach the default.
            switch (in.ConsumeIntegralInRange(0, 20)) {
                case 0: cursor.SetStrng(RandomValue(in, text)); break;
                case 1: cursor.SetStrng(LongText(in)); break;
                case 2:
                    // Set before the call, so that the state is compared even when the member
                    // raises.
                    readsOnly = true;
                    Check(cursor.Length() == static_cast<int>(text.size()), "Length is not the text's size");
                    break;
                case 3: cursor.SetPointer(RandomValue(in, text)); break;
                case 4: {
                    readsOnly = true;
                    // Drawn in a statement of its own because C++ does not fix the order in which
                    // arguments are evaluated. Two draws in one call could read the input's bytes
                    // in either order, and a saved input might then replay differently.
                    const Value start = RandomValue(in, text);
                    Check(IsPiece(cursor.ReadXChars(start, RandomValue(in, text)), text), "ReadXChars");
                    break;
                }
                case 5: {
                    readsOnly = true;
                    const Value x = RandomValue(in, text);
                    Check(IsPiece(cursor.Substring(x, RandomValue(in, text)), text), "Substring");
                    break;
                }
                case 6: {
                    readsOnly = true;
                    const Value rest = cursor.ToEndOfStr(RandomValue(in, text));
                    // The number -1 is accepted in place of a suffix.
                    Check(rest == Value(-1) || (rest.IsText() && IsSuffix(rest.AsText(), text)), "ToEndOfStr");
                    break;
                }
                case 7: {
                    const Value sought = RandomValue(in, text);
                    const int found = cursor.IndexOf(sought, RandomValue(in, text));
                    Check(found >= 0 && found <= static_cast<int>(text.size()), "IndexOf result out of the text");
                    // The cursor is widened to int here. A match at 5 must leave 6, while a result
                    // of 32,767 could not pass, as no int16_t holds 32,768.
                    Check(cursor.Pointer() == found + 1, "IndexOf left the cursor elsewhere");
                    break;
                }
                case 8: {
                    const int found = cursor.NextIndexOf(RandomValue(in, text));
                    Check(found >= -1 && found <= static_cast<int>(text.size()), "NextIndexOf result out of the text");
                    // A result of -1 must leave the cursor where it was before the call.
                    Check(cursor.Pointer() == (found == -1 ? pointer : found + 1), "NextIndexOf left the cursor elsewhere");
                    break;
                }
                case 9: {
                    readsOnly = true;
                    const Value start = RandomValue(in, text);
                    Check(IsPiece(cursor.SubstringToChar(start, RandomValue(in, text)), text), "SubstringToChar");
                    break;
                }
                case 10: {
                    const bool advance = in.ConsumeBool();
                    Check(IsPiece(cursor.SubstringToNext(advance), text), "SubstringToNext");
                    // This member may move the cursor, so readsOnly stays false and the text is
                    // compared here instead.
                    Check(cursor.Strng() == text, "SubstringToNext changed the text");
                    Check(advance || cursor.Pointer() == pointer, "SubstringToNext moved without advPtr");
                    break;
                }
                case 11: {
                    readsOnly = true;
                    const std::string c = cursor.CharAt(RandomValue(in, text));
                    // The past-the-end value is two characters long, so it cannot be confused with
                    // a one-character result.
                    Check(c == "-1" || (c.size() == 1 && IsPiece(c, text)), "CharAt");
                    break;
                }
                case 12: {
                    onFailure = OnFailure::PointerMayLeaveZero;
                    const std::string c = cursor.GetChar();
                    Check(c.size() <= 1 && IsPiece(c, text), "GetChar");
                    Check(cursor.Strng() == text, "GetChar changed the text");
                    break;
                }
                case 13: {
                    readsOnly = true;
                    const Value x = RandomValue(in, text);
                    const Value code = cursor.CharCodeAt(x, RandomValue(in, text));
                    Check((code.IsNumber() && code.AsNumber() >= 0 && code.AsNumber() <= 255) ||
                              (code.IsText() && code.AsText().size() <= 2),
                          "CharCodeAt");
                    break;
                }
                case 14: {
                    onFailure = OnFailure::TextMayStay;
                    const std::string result = cursor.ReplacePtrChar(RandomValue(in, text));
                    Check(result == cursor.Strng(), "ReplacePtrChar gave another text than it kept");
                    break;
                }
                case 15: {
                    const Value xpos = RandomValue(in, text);
                    const Value ins = RandomValue(in, text);
                    Value result;
                    // The inner try is needed because the outer handlers would count a cursor
                    // failure as an ordinary outcome, which this member is not allowed.
                    try {
                        result = cursor.ReplaceCharAt(xpos, ins);
                    } catch (...) {
                        Finding("ReplaceCharAt raised a failure");
                    }
                    Check(result == Value(false) || result == Value(cursor.Strng()), "ReplaceCharAt result");
                    // The cursor is held to its old place only when the result is False; a
                    // replacement may move it.
                    Check(result != Value(false) || cursor.Pointer() == pointer, "ReplaceCharAt failed but moved the cursor");
                    break;
                }
                case 16:
                    readsOnly = true;
                    Check(IsSuffix(cursor.ToEndofStrFromChar(RandomValue(in, text)), text), "ToEndofStrFromChar");
                    break;
                case 17: {
                    readsOnly = true;
                    const Value rest = cursor.StringToEndMinus(RandomValue(in, text));
                    // An absent value is accepted too, but a text has to be a prefix.
                    Check(rest.IsAbsent() || (rest.IsText() && IsPrefix(rest.AsText(), text)), "StringToEndMinus");
                    break;
                }
                case 18: {
                    readsOnly = true;
                    const Value rest = cursor.InstrRevtoChar(RandomValue(in, text));
                    Check(rest.IsAbsent() || (rest.IsText() && IsSuffix(rest.AsText(), text)), "InstrRevtoChar");
                    break;
                }
                default:
                    readsOnly = true;
                    Check(IsPrefix(cursor.SubstringToLastChar(RandomValue(in, text)), text), "SubstringToLastChar");
                    break;
            }
        } catch (const OverflowError&) {
            // Handlers are tried from the top, so this one stands first, before a broader one
            // could take an overflow. The separate flag lets the ReplacePtrChar check tell an
            // overflow from other failures.
            failed = overflowed = true;
        } catch (const CursorError&) {
            failed = true;
        } catch (...) {
            Finding("a member raised something other than a cursor failure");
        }

        const bool sameText = cursor.Strng() == text;
        const bool samePointer = cursor.Pointer() == pointer;
        // Stands before the early continue, so it covers calls that succeeded as well as those
        // that raised.
        if (readsOnly) Check(sameText && samePointer, "a reading member changed the cursor's state");
        if (!failed) continue;
        switch (onFailure) {
            case OnFailure::NothingChanged:
                Check(sameText && samePointer, "a failing member changed the state");
                break;
            case OnFailure::PointerMayLeaveZero:
                // The one move allowed is from 0 to 1; a cursor at 7 must still be at 7.
                Check(sameText && (samePointer || (pointer == 0 && cursor.Pointer() == 1)), "GetChar failed and changed the state");
                break;
            case OnFailure::TextMayStay:
                // The cursor must be unmoved after any failure, and a changed text is accepted
                // only when the failure was an overflow.
                Check(samePointer && (sameText || overflowed), "ReplacePtrChar failed and changed the state");
                break;
        }
    }
    return 0;
}
