// Times as ISO 8601 text in UTC, for the transcript and the dates of the command line: written as
// "2027-01-02T10:30:07.123Z", read as a date ("2027-01-02") or a date and time ("2027-01-02T10:30",
// seconds and their fraction optional, "T" or one space between), with "Z" or an offset such as
// "+01:00" or "-0530" after a time; none means UTC. Years 0000 to 9999, no leap second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IsoTime {
    int64_t utcMs = 0;      // milliseconds since 1970-01-01T00:00Z; a fraction past them is dropped
    bool dateOnly = false;  // a date without a time: utcMs is the start of that day
};

[[nodiscard]] std::optional<IsoTime> ParseIsoTime(std::string_view text);

// Milliseconds since 1970 in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
[[nodiscard]] std::string IsoUtcText(int64_t utcMs);

inline constexpr int64_t kMsPerDay = 24LL * 3600 * 1000;
