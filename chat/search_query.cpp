#include "chat/search_query.h"

namespace {

// A NUL too: FTS5 reads a query only up to one, and an unclosed string is its syntax error.
constexpr std::string_view kBlanks{" \t\r\n\f\v\0", 7};

bool Blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// `term` as an FTS5 string: in double quotes, each of its own doubled, a NUL as a blank.
void AppendString(std::string& query, std::string_view term) {
    if (!query.empty()) query += ' ';
    query += '"';
    for (const char c : term) {
        if (c == '"') query += '"';
        query += c == '\0' ? ' ' : c;
    }
    query += '"';
}

}  // namespace

std::string SearchQuery(std::string_view text) {
    std::string query;
    size_t at = 0;
    while (at < text.size()) {
        if (Blank(text[at])) {
            ++at;
            continue;
        }
        if (text[at] == '"') {
            const size_t close = text.find('"', at + 1);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            const std::string_view phrase = text.substr(at + 1, end - at - 1);
            if (phrase.find_first_not_of(kBlanks) != std::string_view::npos) AppendString(query, phrase);
            at = end + 1;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !Blank(text[end]) && text[end] != '"') ++end;
        AppendString(query, text.substr(at, end - at));
        at = end;
    }
    return query;
}
