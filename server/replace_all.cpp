/*
 * Copies the text in one pass from left to right and searches only the input, so inserted text is
 * not replaced again: "aaa" with "aa" to "b" gives "ba".
 */
#include "server/replace_all.h"

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match without advancing, and the loop would not end.
    if (from.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (size_t hit; (hit = text.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
        result.append(text, start, hit - start);
        result.append(to);
    }
    result.append(text, start);
    return result;
}
