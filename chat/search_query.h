// What a reader types into the search field, as an FTS5 query. The text is never handed to FTS5
// as its own syntax: there, ordinary chat words are errors or operators ("e-mail" is a column
// filter, "don't" and "10:30" do not parse, AND, OR, NOT and NEAR are operators), so a reader
// would have to learn the syntax to search for what was said. Instead every word becomes a
// quoted string, and the words must all be in a line, in any order: "two words" in double quotes
// are a phrase, whose words must stand together. An unclosed quote runs to the end. There are no
// prefixes: FTS5 gathers all of a prefix's lines before it gives the newest, which on a common
// word costs tens of milliseconds of the event loop, where any other search costs about one. The
// query is bound to its statement, never written into SQL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A longer query is refused with a message, before it costs anything.
inline constexpr size_t kMaxSearchBytes = 200;

// The FTS5 query for `text`; empty when it holds no word at all.
[[nodiscard]] std::string SearchQuery(std::string_view text);
