// Value: the dynamically typed argument and result of the string cursor. It is absent, a
// Boolean, a whole number or a text, and converts the way the cursor needs:
//   - as a number: absent is 0, a text holding a whole decimal number is that number;
//   - as a text: absent is the empty text, a number is its decimal text.
// Booleans are flags only (a member's yes/no option, ReplaceCharAt's failure result): they have
// neither a number nor a text form, so a flag passed where a position or a text belongs is a
// type mismatch instead of silently becoming -1, 0 or "True". Where a flag is expected, a number
// (or a text holding one) counts as true when it is not 0, and absent as false.
// Fractions are not numbers here: the cursor works on whole positions, and rounding would hide
// a caller's mistake.
#pragma once

#include "text/cursor_errors.h"

#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

class Value {
public:
    Value() = default;
    Value(int n) : data_(static_cast<long long>(n)) {}
    Value(long long n) : data_(n) {}
    Value(bool b) : data_(b) {}
    Value(const char* text) {
        if (text != nullptr) data_ = std::string(text);
    }
    Value(std::string text) : data_(std::move(text)) {}
    Value(std::string_view text) : data_(std::string(text)) {}

    // Other integer types (sizes, 16-bit positions) are numbers too.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
            if (n > static_cast<T>(std::numeric_limits<long long>::max())) {
                throw OverflowError("number too large");
            }
        }
        data_ = static_cast<long long>(n);
    }
    // A single character would otherwise become its character code.
    Value(char) = delete;

    bool IsAbsent() const { return std::holds_alternative<std::monostate>(data_); }
    bool IsBool() const { return std::holds_alternative<bool>(data_); }
    bool IsNumber() const { return std::holds_alternative<long long>(data_); }
    bool IsText() const { return std::holds_alternative<std::string>(data_); }

    std::string AsText() const;
    long long AsNumber() const;
    bool AsBool() const;

    // True for the values that compare equal to absent: absent itself, the empty text, the
    // number 0 and the Boolean False.
    bool EqualsAbsent() const;

    // Exact equality: the same kind holding the same content.
    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, long long, std::string> data_;
};
