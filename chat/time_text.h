// The time of day as the chat lines show it: the locale's time format, cut to 8 characters. It is
// the server's own time; pages can show it in the reader's zone when they know the server's.
#pragma once

#include <optional>
#include <string>

std::string TimeText();

// The server's offset from UTC now, in minutes east.
int UtcOffsetMinutes();
// The same as a reader sees it: "UTC", "UTC+01:00", "UTC-05:30".
std::string ZoneText();
// Whether the time text is the 24-hour "HH:MM:SS" that a page can convert to another zone: a
// 12-hour format cut to 8 characters has lost its AM or PM.
bool TimeTextConvertible();
