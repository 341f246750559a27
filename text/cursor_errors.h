// The three ways a string cursor member can fail. Each is its own type so that a caller can tell
// a bad position (InvalidArgumentError) from a text or position past the cursor's 16-bit range
// (OverflowError) and from a value of the wrong kind (TypeMismatchError), or catch all three as
// CursorError. The message says briefly what was wrong; callers must not parse it.
#pragma once

#include <stdexcept>

struct CursorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InvalidArgumentError : CursorError {
    using CursorError::CursorError;
};

struct OverflowError : CursorError {
    using CursorError::CursorError;
};

struct TypeMismatchError : CursorError {
    using CursorError::CursorError;
};
