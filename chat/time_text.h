// The time of day as the chat lines show it: the locale's time format, cut to 8 characters.
#pragma once

#include <string>

std::string TimeText();
