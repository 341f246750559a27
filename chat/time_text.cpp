#include "chat/time_text.h"

#include <ctime>

std::string TimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%X", &local);
    return std::string(text).substr(0, 8);
}
