/*
 * Converts between ISO 8601 text and milliseconds since 1970. Parsing moves one position through
 * the text: the small readers advance it past what they accept, and the first mismatch ends the
 * parse with nullopt. The day and the time within it are computed apart and then added; writing
 * splits them again and fills in a fixed pattern.
 */
#include "text/iso_time.h"

#include <chrono>

namespace {

// Reads exactly `digits` decimal digits at `at` into `value`.
bool Digits(std::string_view text, size_t& at, int digits, int& value) {
    // Needs `at` no greater than the text's size, or the unsigned subtraction would wrap.
    if (text.size() - at < size_t(digits)) return false;
    value = 0;
    for (int i = 0; i < digits; ++i, ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Moves on only when the character matches, so alternatives can be tried in a row at the same
// position.
bool Take(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// The offset east of UTC in minutes, from "Z", "+HH:MM", "+HHMM" or "+HH" (or "-").
std::optional<int> Offset(std::string_view text, size_t& at) {
    if (Take(text, at, 'Z') || Take(text, at, 'z')) return 0;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!Digits(text, at, 2, hours) || hours > 23) return std::nullopt;
    // Whatever follows the hours must be minutes, with or without a colon: "-0530" gives -(5 * 60
    // + 30) = -330.
    if (at < text.size()) {
        Take(text, at, ':');
        if (!Digits(text, at, 2, minutes) || minutes > 59) return std::nullopt;
    }
    return sign * (hours * 60 + minutes);
}

}  // namespace

std::optional<IsoTime> ParseIsoTime(std::string_view text) {
    using namespace std::chrono;
    size_t at = 0;
    int y = 0, m = 0, d = 0;
    if (!Digits(text, at, 4, y) || !Take(text, at, '-') || !Digits(text, at, 2, m) || !Take(text, at, '-') ||
        !Digits(text, at, 2, d))
        return std::nullopt;
    const year_month_day date{year(y), month(unsigned(m)), day(unsigned(d))};
    // Refuses days the calendar lacks, such as 2027-02-30, which the conversion below would
    // otherwise carry into March.
    if (!date.ok()) return std::nullopt;
    const int64_t dayMs = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
    if (at == text.size()) return IsoTime{dayMs, true};

    if (!Take(text, at, 'T') && !Take(text, at, 't') && !Take(text, at, ' ')) return std::nullopt;
    int hours = 0, minutes = 0, seconds = 0, ms = 0;
    if (!Digits(text, at, 2, hours) || hours > 23 || !Take(text, at, ':') || !Digits(text, at, 2, minutes) ||
        minutes > 59)
        return std::nullopt;
    if (Take(text, at, ':')) {
        if (!Digits(text, at, 2, seconds) || seconds > 59) return std::nullopt;
        if (Take(text, at, '.') || Take(text, at, ',')) {
            // Each digit weighs a tenth of the one before: ".5" gives 500, and from the fourth
            // digit on the scale is 0.
            int scale = 100, digits = 0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits, scale /= 10)
                ms += (text[at] - '0') * scale;
            if (digits == 0) return std::nullopt;
        }
    }
    int offset = 0;
    if (at < text.size()) {
        const std::optional<int> given = Offset(text, at);
        if (!given || at != text.size()) return std::nullopt;
        offset = *given;
    }
    // The offset is subtracted to reach UTC: 10:30+01:00 is minute 570, or 09:30. A negative
    // result falls on the day before.
    const int64_t timeMs = ((int64_t(hours) * 60 + minutes - offset) * 60 + seconds) * 1000 + ms;
    return IsoTime{dayMs + timeMs, false};
}

std::string IsoUtcText(int64_t utcMs) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds(utcMs)};
    // Rounding down keeps the rest non-negative before 1970 too: -1 becomes
    // 1969-12-31T23:59:59.999Z.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const int64_t inDay = (time - day).count();
    // By hand: a transcript's export writes one for every line.
    std::string text = "0000-00-00T00:00:00.000Z";
    // Fills digits leftwards from `end`, the index of the field's last digit; the value must not
    // be negative.
    const auto put = [&text](size_t end, int64_t value, int digits) {
        for (int i = 0; i < digits; ++i, value /= 10) text[end - i] = char('0' + value % 10);
    };
    put(3, int(date.year()), 4);
    put(6, unsigned(date.month()), 2);
    put(9, unsigned(date.day()), 2);
    put(12, inDay / 3'600'000, 2);
    put(15, inDay / 60'000 % 60, 2);
    put(18, inDay / 1000 % 60, 2);
    put(22, inDay % 1000, 3);
    return text;
}
