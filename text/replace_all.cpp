/*
 * Builds a new string from the stretches between matches, resuming each search just past the last
 * match.
 */
#include "text/replace_all.h"

#include <cstring>

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match without moving done forward, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    const char* done = text.data();
    const char* const end = done + text.size();
    while (const void* hit = ::memmem(done, size_t(end - done), from.data(), from.size())) {
        const char* const at = static_cast<const char*>(hit);
        result.append(done, at);
        result.append(to);
        done = at + from.size();
    }
    result.append(done, end);
    return result;
}
