#include "text/fill_template.h"

#include <bitset>
#include <cstring>

namespace {

// The next position at or after `from` whose byte can start a placeholder, or npos.
size_t NextCandidate(std::string_view text, size_t from, const std::bitset<256>& starts, int onlyStart) {
    if (onlyStart >= 0) {
        const void* hit = from < text.size() ? std::memchr(text.data() + from, onlyStart, text.size() - from) : nullptr;
        return hit ? size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
    }
    for (size_t i = from; i < text.size(); ++i)
        if (starts.test(static_cast<unsigned char>(text[i]))) return i;
    return std::string_view::npos;
}

}  // namespace

std::string FillTemplate(std::string_view text, std::initializer_list<Fill> fills) {
    // Placeholders are found by their first byte ("%" for all of ours), so the text is compared
    // only where one can start; with one such byte the search is a memchr.
    std::bitset<256> starts;
    for (const Fill& fill : fills)
        if (!fill.first.empty()) starts.set(static_cast<unsigned char>(fill.first.front()));
    int onlyStart = -1;
    if (starts.count() == 1)
        for (int c = 0; c < 256; ++c)
            if (starts.test(size_t(c))) onlyStart = c;

    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (size_t i = NextCandidate(text, 0, starts, onlyStart); i != std::string_view::npos;) {
        const Fill* hit = nullptr;
        for (const Fill& fill : fills)
            if (!fill.first.empty() && text.substr(i, fill.first.size()) == fill.first) {
                hit = &fill;
                break;
            }
        if (!hit) {
            i = NextCandidate(text, i + 1, starts, onlyStart);
            continue;
        }
        result.append(text, start, i - start);
        result.append(hit->second);
        i += hit->first.size();
        start = i;
        i = NextCandidate(text, i, starts, onlyStart);
    }
    result.append(text, start);
    return result;
}
