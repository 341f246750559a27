// The cursor's dynamic value: how each kind reads as a number, a text and a flag, and which
// values count as absent.
#include "text/value.h"

#include "failure_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// In rows that expect a failure the number is a filler and is not compared.
struct NumberRow {
    Value value;
    long long number;  // when fails is Nothing
    Fails fails;
};

// A text may have blanks or a tab around it and one sign before its digits. Twenty nines exceed
// long long and overflow, while 9,000,000,000 passes: the cursor's limit of 32,767 does not apply
// to the value itself. Booleans have no number, though absent reads as 0.
TEST(ValueAsNumber, AbsentIsZeroAndTextsHoldingWholeNumbersCount) {
    const NumberRow rows[] = {
        {Value(), 0, Fails::Nothing},
        {Value(-7), -7, Fails::Nothing},
        {Value(9'000'000'000LL), 9'000'000'000LL, Fails::Nothing},
        {Value("12"), 12, Fails::Nothing},
        {Value(" -3\t"), -3, Fails::Nothing},
        {Value("+5"), 5, Fails::Nothing},
        {Value(""), 0, Fails::TypeMismatch},
        {Value("  "), 0, Fails::TypeMismatch},
        {Value("abc"), 0, Fails::TypeMismatch},
        {Value("12a"), 0, Fails::TypeMismatch},
        {Value("1.5"), 0, Fails::TypeMismatch},
        {Value("+-5"), 0, Fails::TypeMismatch},
        {Value("-"), 0, Fails::TypeMismatch},
        {Value("99999999999999999999"), 0, Fails::Overflow},
        {Value(true), 0, Fails::TypeMismatch},
        {Value(false), 0, Fails::TypeMismatch},
    };
    for (const NumberRow& row : rows) {
        long long got = 0;
        // The assignment happens inside the callable, so got keeps its 0 when AsNumber throws.
        EXPECT_EQ(FailureOf([&] { got = row.value.AsNumber(); }), row.fails) << testing::PrintToString(row.value);
        if (row.fails == Fails::Nothing) {
            EXPECT_EQ(got, row.number) << testing::PrintToString(row.value);
        }
    }
}

struct TextRow {
    Value value;
    std::optional<std::string> text;  // nullopt: no text form
};

// The string_view carries its length, so the text keeps its zero byte and the byte after it.
TEST(ValueAsText, NumbersGiveTheirDecimalTextAndBooleansHaveNone) {
    const TextRow rows[] = {
        {Value(), ""},
        {Value(42), "42"},
        {Value(-1), "-1"},
        {Value(std::string_view("a\0\xE9", 3)), std::string("a\0\xE9", 3)},
        {Value(true), std::nullopt},
        {Value(false), std::nullopt},
    };
    for (const TextRow& row : rows) {
        if (row.text) {
            EXPECT_EQ(row.value.AsText(), *row.text) << testing::PrintToString(row.value);
        } else {
            EXPECT_THROW(row.value.AsText(), TypeMismatchError) << testing::PrintToString(row.value);
        }
    }
}

// Any number but 0 is true, -1 included. A text holding a number is accepted, while a word such as
// "yes" raises TypeMismatch.
TEST(ValueAsBool, FlagsAcceptBooleansNumbersAndAbsent) {
    EXPECT_TRUE(Value(true).AsBool());
    EXPECT_FALSE(Value(false).AsBool());
    EXPECT_FALSE(Value().AsBool());
    EXPECT_FALSE(Value(0).AsBool());
    EXPECT_TRUE(Value(-1).AsBool());
    EXPECT_TRUE(Value("1").AsBool());
    EXPECT_THROW(Value("yes").AsBool(), TypeMismatchError);
}

// Equalling absent is not the same as reading as 0. The text "0" reads as 0 but does not equal
// absent; the empty text equals absent but cannot be read as a number.
TEST(ValueEqualsAbsent, AbsentEmptyTextZeroAndFalse) {
    for (const Value& v : {Value(), Value(""), Value(0), Value(false)}) {
        EXPECT_TRUE(v.EqualsAbsent()) << testing::PrintToString(v);
    }
    for (const Value& v : {Value("0"), Value(" "), Value(1), Value(true)}) {
        EXPECT_FALSE(v.EqualsAbsent()) << testing::PrintToString(v);
    }
}

// Integers of other widths become the same kind of number as an int, so they compare equal. The
// unsigned -1 is the largest unsigned long long, too big for long long, and is refused on
// construction instead of turning negative.
TEST(ValueConstruction, NullTextIsAbsentAndOtherIntegersAreNumbers) {
    const char* none = nullptr;
    EXPECT_TRUE(Value(none).IsAbsent());
    EXPECT_EQ(Value(std::string("abc").size()), Value(3));
    EXPECT_EQ(Value(static_cast<int16_t>(-2)), Value(-2));
    EXPECT_THROW(Value(static_cast<unsigned long long>(-1)), OverflowError);
}

}  // namespace
