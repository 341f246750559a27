/*
 * Formats the server's local clock and UTC offset; TimeTextConvertible tests the format by running
 * a fixed time through the helper TimeText uses.
 */
#include "chat/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::string Formatted(const std::tm& when) {
    char text[64] = {};
    std::strftime(text, sizeof text, "%X", &when);
    return std::string(text).substr(0, 8);
}

}  // namespace

std::string TimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return Formatted(local);
}

int UtcOffsetMinutes() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return int(local.tm_gmtoff / 60);
}

std::string ZoneText() {
    const int offset = UtcOffsetMinutes();
    if (offset == 0) return "UTC";
    char text[16];
    // The sign is written apart from the hours, so -30 keeps its minus: "UTC-00:30".
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    return text;
}

bool TimeTextConvertible() {
    // An hour past noon with single-digit minutes and seconds exposes 12-hour and unpadded
    // formats.
    std::tm afternoon{};
    afternoon.tm_hour = 13;
    afternoon.tm_min = 4;
    afternoon.tm_sec = 5;
    return Formatted(afternoon) == "13:04:05";
}
