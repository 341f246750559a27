// ISO 8601 times read and written: the forms a person types for a date, offsets taken into
// account, and what is not a time refused rather than guessed.
#include "text/iso_time.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kDay = 1798848000000;  // 2027-01-02T00:00Z

// An offset is taken away to reach UTC: 10:30 is 37,800,000 ms into the day, and +01:00 leaves
// 34,200,000, while -0530 at midnight adds 19,800,000. Digits past the milliseconds are cut, so
// .123456 counts as 123.
TEST(IsoTime, ReadsDatesAndTimesInUtcOrWithAnOffset) {
    struct Row {
        const char* text;
        std::optional<int64_t> utcMs;  // nullopt: refused
        bool dateOnly = false;
    };
    // dateOnly is true just for a bare date, so midnight written out can be told from a day. A
    // fraction needs seconds before it, an offset or Z needs a time, and spaces around the text
    // are refused.
    const Row rows[] = {
        {"2027-01-02", kDay, true},
        {"2027-01-02T10:30", kDay + 37'800'000},
        {"2027-01-02 10:30:07", kDay + 37'807'000},
        {"2027-01-02T10:30:07.5Z", kDay + 37'807'500},
        {"2027-01-02T10:30:07,123456z", kDay + 37'807'123},
        {"2027-01-02T10:30+01:00", kDay + 34'200'000},
        {"2027-01-02T00:00-0530", kDay + 19'800'000},
        {"2027-01-02T23:59:59Z", kDay + 86'399'000},
        {"1970-01-01", 0, true},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29", 1709164800000, true},
        {"2027-02-29", std::nullopt},
        {"2027-13-01", std::nullopt},
        {"2027-1-2", std::nullopt},
        {"2027-01-02T24:00", std::nullopt},
        {"2027-01-02T10:60", std::nullopt},
        {"2027-01-02T10:30:60", std::nullopt},
        {"2027-01-02T10", std::nullopt},
        {"2027-01-02T10:30.5", std::nullopt},
        {"2027-01-02T10:30:07.", std::nullopt},
        {"2027-01-02Z", std::nullopt},
        {"2027-01-02T10:30 ", std::nullopt},
        {"2027-01-02T10:30+1", std::nullopt},
        {" 2027-01-02", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<IsoTime> time = ParseIsoTime(row.text);
        // Both sides must agree on whether there is a time before either is dereferenced; refused
        // rows end at the next line.
        ASSERT_EQ(time.has_value(), row.utcMs.has_value()) << '"' << row.text << '"';
        if (!time) continue;
        EXPECT_EQ(time->utcMs, *row.utcMs) << row.text;
        EXPECT_EQ(time->dateOnly, row.dateOnly) << row.text;
    }
}

TEST(IsoTime, WritesUtcWithMillisecondsAndReadsItBack) {
    for (const int64_t ms : {int64_t(0), kDay + 37'807'123, int64_t(-1), int64_t(253402300799999)}) {
        const std::string text = IsoUtcText(ms);
        const std::optional<IsoTime> back = ParseIsoTime(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->utcMs, ms) << text;
    }
    EXPECT_EQ(IsoUtcText(kDay + 37'807'123), "2027-01-02T10:30:07.123Z");
    // One millisecond before 1970 must round down to the previous second and keep a positive
    // fraction of .999.
    EXPECT_EQ(IsoUtcText(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
