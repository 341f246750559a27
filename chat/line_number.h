// A line's number as a page's address carries it (history.html?BEFORE=N, search.html?BEFORE=N):
// decimal digits alone, 1 or more, and no larger than a row id can be.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

[[nodiscard]] inline std::optional<int64_t> LineNumberOf(std::string_view text) {
    int64_t number = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1) return std::nullopt;
    return number;
}
