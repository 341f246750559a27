/*
 * Finds header and cookie values by walking the text and cutting views out of it. The cookie
 * functions build on HeaderValues, and the single-value ones take the front of the full list. The
 * text is not copied, so the views last only as long as the caller's header text stays in place.
 */
#include "http/request_headers.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string_view> HeaderValues(std::string_view headers, std::string_view name) {
    std::vector<std::string_view> values;
    while (!headers.empty()) {
        const size_t end = headers.find_first_of("\r\n");
        const std::string_view line = headers.substr(0, end);
        // Cutting at either character leaves an empty piece between CR and LF, which has no colon
        // and is passed over.
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
        // The first colon ends the name, so a value may hold more of them.
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameName(line.substr(0, colon), name))
            values.push_back(Trimmed(line.substr(colon + 1)));
    }
    return values;
}

std::optional<std::string_view> HeaderValue(std::string_view headers, std::string_view name) {
    const std::vector<std::string_view> values = HeaderValues(headers, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

std::vector<std::string_view> CookieValues(std::string_view headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (std::string_view cookies : HeaderValues(headers, "Cookie")) {
        while (!cookies.empty()) {
            const size_t end = cookies.find(';');
            const std::string_view pair = Trimmed(cookies.substr(0, end));
            cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
            // Only the first equals sign divides, so "k=a=b" gives "a=b" for k; a piece without
            // one is skipped. Cookie names must match in case, unlike header names.
            const size_t equals = pair.find('=');
            if (equals != std::string_view::npos && Trimmed(pair.substr(0, equals)) == name)
                values.push_back(Trimmed(pair.substr(equals + 1)));
        }
    }
    return values;
}

std::optional<std::string_view> CookieValue(std::string_view headers, std::string_view name) {
    const std::vector<std::string_view> values = CookieValues(headers, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}
