#include "text/fill_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FillRow {
    std::string text;
    std::string filled;
};

TEST(FillTemplate, ReplacesEachPlaceholderOnceFromLeftToRight) {
    const FillRow rows[] = {
        {"", ""},
        {"no placeholders", "no placeholders"},
        {"%A%", "a"},
        {"x%A%y%B%z", "xay%A%z"},
        {"%A%%B%%A%", "a%A%a"},
        {"100% %A% %", "100% a %"},
        {"%%A%%", "%a%"},
        {"%a% %C% %A", "%a% %C% %A"},   // case counts; unknown and cut placeholders stay
        {"%B%", "%A%"},                 // what a value brings in is not scanned again
        {"{C}%A%{C}", "cac"},           // placeholders of another first byte
        {"%A", "%A"},
    };
    for (const FillRow& row : rows)
        EXPECT_EQ(FillTemplate(row.text, {{"%A%", "a"}, {"%B%", "%A%"}, {"{C}", "c"}, {"", "never"}}), row.filled)
            << row.text;
}

TEST(FillTemplate, OnePlaceholderByteIsFoundAcrossALongText) {
    std::string text(100000, 'x');
    text += "%A%";
    EXPECT_EQ(FillTemplate(text, {{"%A%", "a"}}), std::string(100000, 'x') + "a");
}

}  // namespace
