// The transcript's history and search. Lines are read by their row id, which is their number, so
// a page of history costs its own lines whatever the transcript's size; a search walks the index
// from the newest line back and stops at its page's count, and reads nothing of a line but the
// few it returns. Statements are prepared on first use: a room that nobody searches never pays
// for them. A whisper is read by its two parties alone, chosen in SQL by the reader's key hash.
// The rebuild of a broken index lives here too: its tables are emptied, it is made anew, and the
// lines' words go into it, each a bounded step.
#include "chat/transcript_store.h"

#include "chat/line_words.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Lines whose words are indexed in one transaction while a file of an older build is brought up
// to date: large enough to go fast, small enough that the journal stays small.
constexpr int kIndexBatch = 20000;
// The longest a search may hold the event loop. Most take under 2 ms on a 4 M-line transcript; a
// phrase of the commonest words, whose every occurrence must be looked at, took 85 ms.
constexpr std::chrono::milliseconds kSearchTime{20};
// How many of SQLite's steps between two looks at the clock: about 10 µs of work.
constexpr int kStepsBetweenLooks = 1000;

int PastDeadline(void* deadline) { return Clock::now() > *static_cast<const Clock::time_point*>(deadline) ? 1 : 0; }

std::string Bytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), size_t(size)) : std::string();
}

void Done(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// A private line is read by its two parties alone: ?9 is the reader's key hash, NULL for a reader
// without one, which matches no party ("-" stands for a party without a key, and no hash is "-").
constexpr const char* kLinesBefore =
    "SELECT id, time_utc_ms, poster, bytes FROM lines "
    "WHERE id < ?1 AND (private_to IS NULL OR ?9 IN (private_from, private_to)) ORDER BY id DESC LIMIT ?2";
constexpr const char* kLinesFrom =
    "SELECT id, time_utc_ms, poster, bytes FROM lines "
    "WHERE id >= ?1 AND (private_to IS NULL OR ?9 IN (private_from, private_to)) ORDER BY id LIMIT ?2";
// The join drops words whose line has gone by any way, so no search shows a line that is gone,
// and gives each line's parties, so that a whisper is found for them alone.
constexpr const char* kSearch =
    "SELECT lines.id, lines.time_utc_ms, lines.poster, highlight(line_words, 0, ?4, ?5), lines.private_to IS NOT NULL "
    "FROM line_words JOIN lines ON lines.id = line_words.rowid "
    "WHERE line_words MATCH ?1 AND line_words.rowid < ?2 "
    "AND (lines.private_to IS NULL OR ?9 IN (lines.private_from, lines.private_to)) "
    "ORDER BY line_words.rowid DESC LIMIT ?3";

constexpr const char* kLinesAfter = "SELECT id, bytes FROM lines WHERE id > ?1 ORDER BY id LIMIT ?2";
// A broken index gives way to an empty one, made as the schema makes it.
constexpr const char* kNewIndex =
    "BEGIN IMMEDIATE; DROP TABLE IF EXISTS line_words; "
    "CREATE VIRTUAL TABLE line_words USING fts5(words, tokenize = 'framechat_words'); COMMIT";

// Binds the reader's key hash as ?9: only a well-formed one, so nothing else can match a party.
void BindReader(sqlite3_stmt* statement, const std::string& reader) {
    const bool hash = reader.size() == 64 && std::all_of(reader.begin(), reader.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (hash) sqlite3_bind_text(statement, 9, reader.data(), int(reader.size()), SQLITE_STATIC);
    else sqlite3_bind_null(statement, 9);
}

}  // namespace

Result<sqlite3_stmt*> TranscriptStore::SearchStatement(Statement& statement, const char* sql) {
    if (!statement) {
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK)
            return Failure{Reason("read")};
        statement.reset(prepared);
    }
    return statement.get();
}

namespace {

// Steps `statement` to its end, handing each row to `take`; a failure names what it was doing.
template <class Take>
bool ReadRows(sqlite3_stmt* statement, Take take) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) take(statement);
    return rc == SQLITE_DONE;
}

NumberedLine NumberedLineOf(sqlite3_stmt* statement) {
    return {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1), Bytes(statement, 2),
            Bytes(statement, 3)};
}

}  // namespace

Result<std::vector<NumberedLine>> TranscriptStore::LinesBefore(int64_t before, int count, const std::string& reader) {
    std::vector<NumberedLine> lines;
    if (count <= 0) return lines;
    const Result<sqlite3_stmt*> statement = SearchStatement(linesBefore_, kLinesBefore);
    if (!statement) return Failure{statement.Error()};
    sqlite3_bind_int64(*statement, 1, before);
    sqlite3_bind_int(*statement, 2, count);
    BindReader(*statement, reader);
    const bool read = ReadRows(*statement, [&](sqlite3_stmt* row) { lines.push_back(NumberedLineOf(row)); });
    const std::string why = read ? std::string() : Reason("read the lines of");
    Done(*statement);
    if (!read) return Failure{why};
    std::reverse(lines.begin(), lines.end());
    return lines;
}

Result<std::vector<NumberedLine>> TranscriptStore::LinesFrom(int64_t from, int count, const std::string& reader) {
    std::vector<NumberedLine> lines;
    if (count <= 0) return lines;
    const Result<sqlite3_stmt*> statement = SearchStatement(linesFrom_, kLinesFrom);
    if (!statement) return Failure{statement.Error()};
    sqlite3_bind_int64(*statement, 1, from);
    sqlite3_bind_int(*statement, 2, count);
    BindReader(*statement, reader);
    const bool read = ReadRows(*statement, [&](sqlite3_stmt* row) { lines.push_back(NumberedLineOf(row)); });
    const std::string why = read ? std::string() : Reason("read the lines of");
    Done(*statement);
    if (!read) return Failure{why};
    return lines;
}

Result<FoundLines> TranscriptStore::Search(const std::string& query, int64_t before, int count,
                                           const std::string& reader) {
    FoundLines found;
    if (count <= 0 || query.empty()) return found;
    (void)IndexWaitingWords();  // a failure of the index's own shows as a rebuild
    if (IndexRebuilding()) return Failure{"the search index of " + path_ + " is being rebuilt"};
    const Result<sqlite3_stmt*> statement = SearchStatement(search_, kSearch);
    if (!statement) return Failure{statement.Error()};
    static constexpr char kMarks[] = {FoundLine::kMarkStart, FoundLine::kMarkEnd};
    sqlite3_bind_text64(*statement, 1, query.data(), query.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(*statement, 2, before);
    sqlite3_bind_int(*statement, 3, count);
    sqlite3_bind_text(*statement, 4, &kMarks[0], 1, SQLITE_STATIC);
    sqlite3_bind_text(*statement, 5, &kMarks[1], 1, SQLITE_STATIC);
    BindReader(*statement, reader);
    const Clock::time_point deadline = Clock::now() + kSearchTime;
    sqlite3_progress_handler(db_, kStepsBetweenLooks, PastDeadline, const_cast<Clock::time_point*>(&deadline));
    int rc;
    while ((rc = sqlite3_step(*statement)) == SQLITE_ROW)
        found.lines.push_back({sqlite3_column_int64(*statement, 0), sqlite3_column_int64(*statement, 1),
                               Bytes(*statement, 2), Bytes(*statement, 3), sqlite3_column_int(*statement, 4) != 0});
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    found.cutShort = rc == SQLITE_INTERRUPT;
    const std::string why = rc == SQLITE_DONE || found.cutShort ? std::string() : Reason("search");
    const bool corrupt = (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CORRUPT;
    Done(*statement);
    if (why.empty()) return found;
    if (corrupt) IndexBroken(why);
    return Failure{why};
}

bool TranscriptStore::EmptyUnopenableIndex() {
    // The index's own tables are written directly, which a connection allows only while it is
    // not defensive; a new index made in the connection's temporary schema gives the records.
    static constexpr const char* kEmpty =
        "BEGIN IMMEDIATE;"
        "CREATE VIRTUAL TABLE temp.line_words_new USING fts5(words, tokenize = 'framechat_words');"
        "DELETE FROM main.line_words_data; DELETE FROM main.line_words_idx;"
        "DELETE FROM main.line_words_content; DELETE FROM main.line_words_docsize;"
        "INSERT INTO main.line_words_data SELECT * FROM temp.line_words_new_data;"
        "DROP TABLE temp.line_words_new;"
        "COMMIT";
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    const bool emptied = sqlite3_exec(db_, kEmpty, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!emptied && !sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    return emptied;
}

Result<bool> TranscriptStore::EmptyIndexStep(int maxRows) {
    // The index's own tables are written directly, which a connection allows only while it is not
    // defensive; nothing reads or writes the index through FTS5 while it is broken.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM line_words_data WHERE rowid IN (SELECT rowid FROM line_words_data LIMIT ?1)",
        "DELETE FROM line_words_idx WHERE (segid, term) IN (SELECT segid, term FROM line_words_idx LIMIT ?1)",
        "DELETE FROM line_words_content WHERE rowid IN (SELECT rowid FROM line_words_content LIMIT ?1)",
        "DELETE FROM line_words_docsize WHERE rowid IN (SELECT rowid FROM line_words_docsize LIMIT ?1)",
    };
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    bool emptied = true;
    std::string why;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) why = Reason("empty the search index of");
    for (const char* sql : kDeletes) {
        if (!why.empty()) break;
        sqlite3_stmt* statement = nullptr;
        const bool ran = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
                         sqlite3_bind_int(statement, 1, maxRows) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
        if (!ran) why = Reason("empty the search index of");
        else if (sqlite3_changes(db_) >= maxRows) emptied = false;
        sqlite3_finalize(statement);
    }
    if (why.empty() && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        why = Reason("empty the search index of");
    if (!why.empty() && !sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (!why.empty()) return Failure{why};
    return emptied;
}

int64_t TranscriptStore::IndexLevels() {
    // The record: a 4-byte cookie, a version mark in later SQLites, then the count of levels as
    // an SQLite varint (7 bits a byte, high bit set on all but the last).
    Statement record;
    const Result<sqlite3_stmt*> statement = SearchStatement(record, "SELECT block FROM line_words_data WHERE id = 10");
    if (!statement || sqlite3_step(*statement) != SQLITE_ROW) return 0;
    const auto* block = static_cast<const unsigned char*>(sqlite3_column_blob(*statement, 0));
    const int size = sqlite3_column_bytes(*statement, 0);
    int at = 4;
    if (size >= 8 && block[4] == 0xff && block[5] == 0 && block[6] == 0 && block[7] == 1) at = 8;
    int64_t levels = 0;
    for (int i = 0; at < size && i < 9; ++at, ++i) {
        levels = (levels << 7) | (block[at] & 0x7f);
        if (!(block[at] & 0x80)) break;
    }
    return levels;
}

void TranscriptStore::WatchIndexDepth() {
    if (index_ != IndexState::Whole) return;
    if (const int64_t levels = IndexLevels(); levels > kMaxIndexLevels)
        IndexBroken("the search index of " + path_ + " has grown " + std::to_string(levels) +
                    " levels deep, near the 2,000 past which it cannot be opened");
}

Result<int> TranscriptStore::RebuildIndexStep(int maxRows) {
    if (index_ == IndexState::Whole) return 0;
    if (index_ == IndexState::Broken) {
        // Dropping a large index frees all its pages at once, a second for 500,000 lines: its
        // tables are emptied a bounded step at a time first, so that the drop finds them empty.
        const Result<bool> emptied = EmptyIndexStep(std::max(1, maxRows));
        if (!emptied) return Failure{emptied.Error()};
        if (!*emptied) return 0;
        // Every statement is reset between calls, so none holds the table the drop takes away.
        if (sqlite3_exec(db_, kNewIndex, nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string why = Reason("replace the search index of");
            if (!sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
            return Failure{why};
        }
        index_ = IndexState::Rebuilding;
        rebuiltThrough_ = 0;
        return 0;
    }
    const Result<sqlite3_stmt*> lines = SearchStatement(unindexed_, kLinesAfter);
    if (!lines) return Failure{lines.Error()};
    sqlite3_bind_int64(*lines, 1, rebuiltThrough_);
    sqlite3_bind_int(*lines, 2, std::max(1, maxRows));
    int64_t last = rebuiltThrough_;
    const Result<int> done = IndexLines(*lines, "rebuild the search index of", last);
    if (!done) {
        if (IndexAtFault()) IndexBroken(done.Error());
        return done;
    }
    rebuiltThrough_ = last;
    if (*done < std::max(1, maxRows)) index_ = IndexState::Whole;
    return done;
}

Result<int> TranscriptStore::IndexLines(sqlite3_stmt* lines, const char* doing, int64_t& last) {
    const Result<sqlite3_stmt*> insert =
        SearchStatement(indexLine_, "INSERT INTO line_words (rowid, words) VALUES (?1, ?2)");
    if (!insert) {
        Done(lines);
        return Failure{insert.Error()};
    }
    if (Result<void> begun = Run(begin_.get(), "begin indexing"); !begun) {
        Done(lines);
        return Failure{begun.Error()};
    }
    int batch = 0;
    bool written = true;
    std::string failed;
    const bool read = ReadRows(lines, [&](sqlite3_stmt* row) {
        if (!written) return;
        const std::string words = LineWords(Bytes(row, 1));
        last = sqlite3_column_int64(row, 0);
        sqlite3_bind_int64(*insert, 1, last);
        sqlite3_bind_text64(*insert, 2, words.data(), words.size(), SQLITE_STATIC, SQLITE_UTF8);
        written = sqlite3_step(*insert) == SQLITE_DONE;
        if (!written) {
            failed = Reason(doing);
            failedCode_ = sqlite3_extended_errcode(db_);
            failedInIndex_ = true;
        }
        Done(*insert);
        ++batch;
    });
    const std::string why = !written ? failed : read ? std::string() : Reason(doing);
    Done(lines);
    Result<void> committed = why.empty() ? Run(commit_.get(), "commit to") : Result<void>(Failure{why});
    if (!committed) {
        if (!sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
        return Failure{committed.Error()};
    }
    return batch;
}

Result<int64_t> TranscriptStore::IndexUnindexedLines() {
    // Lines are indexed in the order of their ids, all that wait at once, so every line above the
    // newest indexed one is a line that is not.
    Statement newest, whispers;
    const Result<sqlite3_stmt*> newestStatement =
        SearchStatement(newest, "SELECT rowid FROM line_words ORDER BY rowid DESC LIMIT 1");
    if (!newestStatement) return Failure{newestStatement.Error()};
    int64_t after = 0;
    if (!ReadRows(*newestStatement, [&](sqlite3_stmt* row) { after = sqlite3_column_int64(row, 0); }))
        return Failure{Reason("read the search index of")};
    const Result<sqlite3_stmt*> lines = SearchStatement(unindexed_, kLinesAfter);
    if (!lines) return Failure{lines.Error()};
    int64_t indexed = 0;
    for (int batch = kIndexBatch; batch == kIndexBatch;) {
        sqlite3_bind_int64(*lines, 1, after);
        sqlite3_bind_int(*lines, 2, kIndexBatch);
        const Result<int> done = IndexLines(*lines, "index the words of", after);
        if (!done) return Failure{done.Error()};
        batch = *done;
        indexed += batch;
    }
    // The private lines of a file of an older build, which indexed none: below the newest line
    // indexed, so not among those just indexed.
    const Result<sqlite3_stmt*> listed = SearchStatement(
        whispers, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'whispers_to_index'");
    if (!listed) return Failure{listed.Error()};
    bool listExists = false;
    if (!ReadRows(*listed, [&](sqlite3_stmt*) { listExists = true; })) return Failure{Reason("read")};
    Done(*listed);
    if (!listExists) return indexed;
    Statement oldWhispers;
    const Result<sqlite3_stmt*> pending = SearchStatement(
        oldWhispers,
        "SELECT lines.id, lines.bytes FROM whispers_to_index JOIN lines ON lines.id = whispers_to_index.id "
        "WHERE NOT EXISTS (SELECT 1 FROM line_words WHERE rowid = lines.id) ORDER BY lines.id");
    if (!pending) return Failure{pending.Error()};
    int64_t lastWhisper = 0;
    const Result<int> done = IndexLines(*pending, "index the private lines of", lastWhisper);
    if (!done) return Failure{done.Error()};
    oldWhispers.reset();
    if (sqlite3_exec(db_, "DROP TABLE whispers_to_index", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Failure{Reason("index the private lines of")};
    return indexed + *done;
}
