// Fuzzes what a reader types into the search field. Properties: the FTS5 query is nothing but
// double-quoted strings, one blank apart, each a non-empty piece of the text (a word, or what a
// pair of quotes held, a NUL as a blank); a text without quotes gives one string for each of its
// words; and FTS5 itself takes every query that is not empty, so no search can end in a syntax
// error.
#include "finding.h"
#include "chat/search_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '\0'; }

// The strings of a query, unquoted; a finding when it is anything else.
std::vector<std::string> Strings(std::string_view query) {
    std::vector<std::string> terms;
    size_t at = 0;
    while (at < query.size()) {
        if (!terms.empty()) Check(query[at++] == ' ', "the strings are not one blank apart");
        Check(at < query.size() && query[at++] == '"', "a query holds more than strings");
        std::string term;
        for (;;) {
            Check(at < query.size(), "a string is not closed");
            if (query[at] == '"') {
                if (at + 1 < query.size() && query[at + 1] == '"') {
                    term += '"';
                    at += 2;
                    continue;
                }
                ++at;
                break;
            }
            term += query[at++];
        }
        terms.push_back(std::move(term));
    }
    return terms;
}

size_t Words(std::string_view text) {
    size_t words = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (!Blank(text[i]) && (i == 0 || Blank(text[i - 1]))) ++words;
    return words;
}

sqlite3_stmt* Matcher() {
    static sqlite3_stmt* statement = [] {
        sqlite3* db = nullptr;
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE VIRTUAL TABLE lines USING fts5(text); INSERT INTO lines VALUES ('hello there')",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT rowid FROM lines WHERE lines MATCH ?1", -1, &prepared, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot set up FTS5: %s\n", sqlite3_errmsg(db));
            std::abort();
        }
        return prepared;
    }();
    return statement;
}

void CheckTaken(const std::string& query) {
    sqlite3_stmt* statement = Matcher();
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, query.data(), int(query.size()), SQLITE_STATIC);
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = sqlite3_step(statement);
    if (step != SQLITE_DONE) {
        std::fprintf(stderr, "query %s: %s\n", query.c_str(), sqlite3_errmsg(sqlite3_db_handle(statement)));
        Finding("FTS5 refused a query");
    }
    sqlite3_reset(statement);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string query = SearchQuery(text);
    const std::vector<std::string> terms = Strings(query);
    std::string spaced(text);  // a NUL stands as a blank in the query
    std::replace(spaced.begin(), spaced.end(), '\0', ' ');
    for (const std::string& term : terms) {
        Check(!term.empty() && spaced.find(term) != std::string::npos, "a string that is no piece of the text");
    }
    if (text.find('"') == std::string_view::npos) Check(terms.size() == Words(text), "a word was lost or split");
    if (!query.empty()) CheckTaken(query);
    return 0;
}
