// Which of the cursor's failure kinds a call raises, so that tables can name the expected kind.
#pragma once

#include "text/cursor_errors.h"
#include "text/value.h"

#include <ostream>
#include <string>

enum class Fails { Nothing, InvalidArgument, Overflow, TypeMismatch };

inline std::ostream& operator<<(std::ostream& out, Fails kind) {
    static const char* const kNames[] = {"nothing", "invalid argument", "overflow", "type mismatch"};
    return out << kNames[static_cast<int>(kind)];
}

template <class Call>
Fails FailureOf(Call&& call) {
    try {
        call();
    } catch (const InvalidArgumentError&) {
        return Fails::InvalidArgument;
    } catch (const OverflowError&) {
        return Fails::Overflow;
    } catch (const TypeMismatchError&) {
        return Fails::TypeMismatch;
    }
    return Fails::Nothing;
}

// Lets GoogleTest print a Value in a failure message.
inline void PrintTo(const Value& value, std::ostream* out) {
    if (value.IsAbsent()) {
        *out << "absent";
    } else if (value.IsBool()) {
        *out << (value == Value(true) ? "True" : "False");
    } else if (value.IsNumber()) {
        *out << value.AsNumber();
    } else {
        *out << '"' << value.AsText() << '"';
    }
}
