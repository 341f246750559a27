// The search index's words: SQLite's unicode61 tokenizer (remove_diacritics 2) decides where a
// word begins and ends, and two things are added on top, since unicode61 alone finds little in
// some scripts:
//   - Chinese and Japanese are written without spaces, so unicode61 takes a whole run of Han or
//     kana up to the next space or punctuation as one word, and a search for a word inside it
//     finds nothing. Each Han and kana character is its own word here; a query is split the same
//     way, and its characters must stand side by side, as a phrase, so "東京" finds "東京タワー".
//   - unicode61 strips accents from Latin letters only: "ελληνικα" would not find "Ελληνικά".
//     Here the accents of Latin and Greek letters go (after NFD), and words are NFKC case-folded,
//     so case, width and accents never matter there. Marks of other scripts are letters of their
//     own (Cyrillic "й" stays apart from "и"; Devanagari's signs stay).
// Offsets stay those of the original text, so FTS5's highlight() marks what the line shows.
// The table that uses it needs it registered on every connection that reads or writes it.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

struct sqlite3;

inline constexpr const char* kWordTokenizer = "framechat_words";

// Registers kWordTokenizer on the connection.
Result<void> RegisterWordTokenizer(sqlite3* db);

// One word as the index keeps it: the NFKC case fold of `word` without its Latin and Greek
// accents (exposed for tests).
[[nodiscard]] std::string FoldedWord(std::string_view word);
