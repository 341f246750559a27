// Conversions of the cursor's dynamic value. A text counts as a number only when it holds a
// whole decimal number, optionally signed and surrounded by blanks; a number beyond the 64-bit
// range is an overflow, anything else a type mismatch.
#include "text/value.h"

#include <charconv>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

long long ParseNumber(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    const bool hasSign = first < last && (text[first] == '+' || text[first] == '-');
    const size_t digits = first + (hasSign ? 1 : 0);
    if (digits == last) throw TypeMismatchError("text holds no number");
    for (size_t i = digits; i < last; ++i) {
        if (text[i] < '0' || text[i] > '9') throw TypeMismatchError("text holds no number");
    }
    // from_chars takes a leading '-' but not a '+'.
    const char* begin = text.data() + (text[first] == '-' ? first : digits);
    long long n = 0;
    const auto result = std::from_chars(begin, text.data() + last, n);
    if (result.ec == std::errc::result_out_of_range) throw OverflowError("number too large");
    return n;
}

}  // namespace

std::string Value::AsText() const {
    if (const auto* text = std::get_if<std::string>(&data_)) return *text;
    if (const auto* n = std::get_if<long long>(&data_)) return std::to_string(*n);
    if (IsAbsent()) return {};
    throw TypeMismatchError("a Boolean has no text form");
}

long long Value::AsNumber() const {
    if (const auto* n = std::get_if<long long>(&data_)) return *n;
    if (const auto* text = std::get_if<std::string>(&data_)) return ParseNumber(*text);
    if (IsAbsent()) return 0;
    throw TypeMismatchError("a Boolean is not a number");
}

bool Value::AsBool() const {
    if (const auto* b = std::get_if<bool>(&data_)) return *b;
    return AsNumber() != 0;
}

bool Value::EqualsAbsent() const {
    if (const auto* text = std::get_if<std::string>(&data_)) return text->empty();
    if (const auto* n = std::get_if<long long>(&data_)) return *n == 0;
    if (const auto* b = std::get_if<bool>(&data_)) return !*b;
    return true;
}
