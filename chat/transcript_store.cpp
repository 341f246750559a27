// TranscriptStore: the room's lines and keys in SQLite. Every statement is prepared once, when
// the store opens, and reused; values are always bound. The schema carries its version in
// PRAGMA user_version and is brought up to this build's one step at a time, under the write lock,
// so a later build can migrate a file this one wrote.
#include "chat/transcript_store.h"

#include "chat/line_words.h"
#include "chat/word_tokenizer.h"

#include "chat/state_folder.h"
#include "chat/wal_checkpointer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>

namespace {

// kMigrations[v] brings a file of schema v to v + 1. Lines are ordered by their row id, the order
// they were added; the time index serves pruning, which must find the old lines without a scan.
constexpr const char* kMigrations[] = {
    R"sql(
    CREATE TABLE lines (
        id INTEGER PRIMARY KEY,
        time_utc_ms INTEGER NOT NULL,
        poster TEXT NOT NULL,
        slot INTEGER NOT NULL,
        address TEXT NOT NULL,
        bytes BLOB NOT NULL
    ) STRICT;
    CREATE INDEX lines_by_time ON lines (time_utc_ms);
    CREATE TABLE keys (
        key_hash TEXT PRIMARY KEY CHECK (length(key_hash) = 64),
        user_name TEXT NOT NULL,
        shown_name TEXT NOT NULL,
        last_seen_utc_ms INTEGER NOT NULL
    ) STRICT, WITHOUT ROWID;
    )sql",
    // A line's row id becomes its number in the room, which must never be given twice: with
    // AUTOINCREMENT SQLite keeps the highest id ever used, so pruning every line frees none.
    R"sql(
    CREATE TABLE lines_numbered (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        time_utc_ms INTEGER NOT NULL,
        poster TEXT NOT NULL,
        slot INTEGER NOT NULL,
        address TEXT NOT NULL,
        bytes BLOB NOT NULL
    ) STRICT;
    INSERT INTO lines_numbered (id, time_utc_ms, poster, slot, address, bytes)
        SELECT id, time_utc_ms, poster, slot, address, bytes FROM lines ORDER BY id;
    DROP TABLE lines;
    ALTER TABLE lines_numbered RENAME TO lines;
    CREATE INDEX lines_by_time ON lines (time_utc_ms);
    )sql",
    // The parts of a line, so the transcript can be read without parsing markup; NULL in the
    // lines stored before.
    R"sql(
    ALTER TABLE lines ADD COLUMN action TEXT;
    ALTER TABLE lines ADD COLUMN addressee TEXT;
    ALTER TABLE lines ADD COLUMN text TEXT;
    )sql",
    // The words of each line for search, by the line's row id (word_tokenizer.h says what a word
    // is). A file of an older build gets its lines' words once it is open (IndexUnindexedLines).
    R"sql(
    CREATE VIRTUAL TABLE line_words USING fts5(words, tokenize = 'framechat_words');
    )sql",
    // The two parties of a private line, by their keys' hashes; NULL for a line everyone sees.
    R"sql(
    ALTER TABLE lines ADD COLUMN private_from TEXT;
    ALTER TABLE lines ADD COLUMN private_to TEXT;
    )sql",
    // Where the host last cleared the history: new streams replay only the lines after it, while
    // the transcript keeps what was said.
    R"sql(
    CREATE TABLE history_start (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        after_line INTEGER NOT NULL
    ) STRICT;
    )sql",
    // Private lines are searched too, by their two parties alone: those stored before are listed
    // here for their words to be indexed once the file is open (IndexUnindexedLines), and the list
    // goes once they are.
    R"sql(
    CREATE TABLE whispers_to_index (id INTEGER PRIMARY KEY) STRICT;
    INSERT INTO whispers_to_index SELECT id FROM lines WHERE private_to IS NOT NULL;
    )sql",
};
static_assert(std::size(kMigrations) == TranscriptStore::kSchemaVersion);

// A WAL file left larger than this by a big transaction is cut back after its checkpoint.
constexpr int kWalSizeLimitBytes = 4 << 20;

std::string SqliteReason(sqlite3* db) {
    std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    // The system's reason only where the file itself failed; otherwise it may be an old one.
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_OK;
    const int system = code == SQLITE_CANTOPEN || code == SQLITE_IOERR ? sqlite3_system_errno(db) : 0;
    if (system != 0) reason += std::string(" (") + std::strerror(system) + ")";
    return reason;
}

// Runs constant SQL of this file; never anything built from a value.
bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A single-value query of this file, such as a pragma: its text (empty for no row), or nullopt
// when it did not run; SqliteReason says why.
std::optional<std::string> QueryText(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (rc == SQLITE_DONE) value.emplace();
    }
    sqlite3_finalize(statement);
    return value;
}

// The column's bytes exactly as stored: text is not converted and may hold NUL.
std::string Bytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), size_t(size)) : std::string();
}

// The column's bytes, or nullopt for NULL.
std::optional<std::string> MaybeBytes(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return Bytes(statement, column);
}

// A statement's run is over, whatever its result: ready for the next, holding no value.
void Done(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// The hash in its one spelling (lower-case hex), or empty when it is not 64 hex digits.
std::string NormalHash(std::string hash) {
    if (hash.size() != 64) return {};
    for (char& c : hash) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return hash;
}

// The file and its journals name people and their addresses: they are for the room's owner alone,
// whatever the umask. The file is made here, 0600, since SQLite gives its journals the file's own
// mode; one that an older build left readable to others loses those rights (and gains none). What
// is not a plain file is left for SQLite to refuse.
Result<void> KeepPrivate(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return {};
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Failure{std::string("cannot create it: ") + std::strerror(errno)};
        const bool made = ::fchmod(fd, 0600) == 0;  // the umask may have taken the owner's rights
        const int why = errno;
        ::close(fd);
        if (!made) return Failure{std::string("cannot make it private: ") + std::strerror(why)};
    }
    for (const std::string& file : {path, path + "-wal", path + "-shm"})
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::chmod(file.c_str(), info.st_mode & 0700);
    return {};
}

// Brings the schema up to this build's version. Reads first, so an up-to-date file is opened
// without taking the write lock.
Result<void> Migrate(sqlite3* db) {
    const auto version = [&]() -> std::optional<int> {
        const std::optional<std::string> text = QueryText(db, "PRAGMA user_version");
        if (!text) return std::nullopt;
        return std::atoi(text->c_str());
    };
    std::optional<int> current = version();
    if (!current) return Failure{SqliteReason(db)};
    if (*current == TranscriptStore::kSchemaVersion) return {};
    if (!Exec(db, "BEGIN IMMEDIATE")) return Failure{SqliteReason(db)};
    const auto fail = [&](std::string why) -> Result<void> {
        Exec(db, "ROLLBACK");
        return Failure{std::move(why)};
    };
    current = version();  // another process may have migrated it meanwhile
    if (!current) return fail(SqliteReason(db));
    if (*current > TranscriptStore::kSchemaVersion)
        return fail("it was written by a later framechat (schema " + std::to_string(*current) +
                    ", this one knows up to " + std::to_string(TranscriptStore::kSchemaVersion) + ")");
    if (*current == 0) {
        const std::optional<std::string> objects = QueryText(db, "SELECT count(*) FROM sqlite_schema");
        if (!objects) return fail(SqliteReason(db));
        if (*objects != "0") return fail("it holds tables that are not a room's");
    }
    for (int v = std::max(*current, 0); v < TranscriptStore::kSchemaVersion; ++v)
        if (!Exec(db, kMigrations[v])) return fail(SqliteReason(db));
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(TranscriptStore::kSchemaVersion);
    if (!Exec(db, setVersion.c_str()) || !Exec(db, "COMMIT")) return fail(SqliteReason(db));
    return {};
}

// The connection's settings: WAL with NORMAL sync (a commit survives a kill of the process, not a
// power loss), no waiting on locks, and no trust in what the file's schema asks for.
Result<void> Configure(sqlite3* db) {
    sqlite3_busy_timeout(db, TranscriptStore::kBusyTimeoutMs);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Before anything is created, so a new file can give pruned pages back (an older one is
    // converted once, by ConvertToIncrementalVacuum).
    if (!Exec(db, "PRAGMA auto_vacuum = INCREMENTAL")) return Failure{SqliteReason(db)};
    const std::optional<std::string> mode = QueryText(db, "PRAGMA journal_mode = WAL");
    if (!mode) return Failure{SqliteReason(db)};
    if (*mode != "wal") return Failure{"it cannot be put in WAL mode (journal mode " + *mode + ")"};
    if (sqlite3_db_readonly(db, "main") == 1) return Failure{"it can only be read, not written"};
    const std::string sizeLimit = "PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes);
    if (!Exec(db, "PRAGMA synchronous = NORMAL") || !Exec(db, sizeLimit.c_str())) return Failure{SqliteReason(db)};
    return {};
}

// A file made before pruned pages were given back keeps them for ever: VACUUM rewrites it once,
// with the free pages listed so that each prune step can return them. It takes about as long as
// copying the file twice, and as much free space again while it runs.
Result<void> ConvertToIncrementalVacuum(sqlite3* db, const std::function<void(const std::string&)>& notice) {
    const std::optional<std::string> mode = QueryText(db, "PRAGMA auto_vacuum");
    if (!mode) return Failure{SqliteReason(db)};
    if (*mode == "2") return {};
    const std::optional<std::string> pages = QueryText(db, "PRAGMA page_count");
    const std::optional<std::string> pageSize = QueryText(db, "PRAGMA page_size");
    const double megabytes = pages && pageSize ? std::atof(pages->c_str()) * std::atof(pageSize->c_str()) / (1 << 20) : 0;
    if (notice)
        notice("the transcript (" + std::to_string(int64_t(megabytes)) +
               " MiB) is rewritten once so that pruning gives space back; this takes a while");
    const auto start = std::chrono::steady_clock::now();
    if (!Exec(db, "VACUUM")) return Failure{"cannot rewrite it to give space back: " + SqliteReason(db)};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    if (notice) notice(std::string("the transcript was rewritten in ") + took + " s");
    return {};
}

}  // namespace

void TranscriptStore::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Result<std::unique_ptr<TranscriptStore>> TranscriptStore::Open(const std::string& dir,
                                                              const std::function<void(const std::string&)>& notice) {
    if (dir.empty()) return Failure{"no folder given for the room's state"};
    if (Result<void> folder = MakeStateFolder(dir); !folder) return Failure{folder.Error()};
    const std::string path = (std::filesystem::path(dir) / kFileName).string();
    const auto cannotOpen = [&path](const std::string& reason) { return Failure{"cannot open " + path + ": " + reason}; };
    if (Result<void> kept = KeepPrivate(path); !kept) return cannotOpen(kept.Error());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string reason = SqliteReason(db);
        // SQLite's last try is a read-only open, whose "no such file" hides why it could not
        // create one.
        if (!std::filesystem::exists(path) && access(dir.c_str(), W_OK | X_OK) != 0)
            reason = std::string("cannot create it: ") + std::strerror(errno);
        sqlite3_close(db);
        return cannotOpen(reason);
    }
    Result<void> ready = Configure(db);
    if (ready) ready = RegisterWordTokenizer(db);
    if (ready) ready = Migrate(db);
    if (ready) ready = ConvertToIncrementalVacuum(db, notice);
    if (ready) ready = KeepPrivate(path);  // the journals SQLite has just made
    if (!ready) {
        sqlite3_close(db);
        return cannotOpen(ready.Error());
    }
    // From here the store owns the connection and closes it.
    std::unique_ptr<TranscriptStore> store(new TranscriptStore(db, path));
    Result<void> prepared = store->Prepare();
    if (!prepared && store->IndexAtFault() && store->EmptyUnopenableIndex()) {
        // The lines are all there; the index is filled again while the room runs.
        store->IndexBroken(prepared.Error());
        store->index_ = IndexState::Rebuilding;
        prepared = store->Prepare();
    }
    if (!prepared) return cannotOpen(prepared.Error());
    // Without its thread the store checkpoints the log itself, after its commits, as before.
    if (Result<std::unique_ptr<WalCheckpointer>> checkpointer = WalCheckpointer::Start(db, path))
        store->checkpointer_ = std::move(*checkpointer);
    const auto indexing = std::chrono::steady_clock::now();
    // An index being rebuilt takes every line while the room runs.
    const Result<int64_t> indexed = store->IndexRebuilding() ? Result<int64_t>(0) : store->IndexUnindexedLines();
    // A broken index is rebuilt while the room runs, and never keeps the room from its lines.
    if (!indexed && store->IndexAtFault()) store->IndexBroken(indexed.Error());
    else if (!indexed) return cannotOpen(indexed.Error());
    store->indexedAtOpen_ = indexed ? *indexed : 0;
    store->WatchIndexDepth();  // a file that an earlier build let grow too deep
    store->indexingTime_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - indexing);
    return store;
}

TranscriptStore::TranscriptStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

TranscriptStore::~TranscriptStore() {
    // A clean shutdown loses nothing; a caller that wants the reason of a failure commits first.
    if (begin_ && HasQueued()) (void)Commit();
    if (begin_) (void)IndexWaitingWords();
    checkpointer_.reset();  // its thread ends before the connection does
    for (Statement* statement : {&begin_, &commit_, &rollback_, &insertLine_, &saveKey_, &forgetKey_, &deleteLine_, &clearHistory_, &recentLines_,
                                 &lastLineNumber_, &keys_, &prune_, &pruneOldest_, &vacuum_, &pageCount_, &freePages_,
                                 &insertWords_, &deleteWords_, &pruneWords_, &pruneOldestWords_, &mergeWords_, &linesBefore_, &linesFrom_, &search_, &indexLine_, &unindexed_})
        statement->reset();
    sqlite3_close(db_);
}

Result<void> TranscriptStore::Prepare() {
    const std::pair<Statement*, const char*> statements[] = {
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        // A NULL id is the next one.
        {&insertLine_,
         "INSERT INTO lines (id, time_utc_ms, poster, slot, address, bytes, action, addressee, text, private_from, "
         "private_to) VALUES (?6, ?1, ?2, ?3, ?4, ?5, ?7, ?8, ?9, ?10, ?11)"},
        {&saveKey_,
         "INSERT OR REPLACE INTO keys (key_hash, user_name, shown_name, last_seen_utc_ms) VALUES (?1, ?2, ?3, ?4)"},
        {&forgetKey_, "DELETE FROM keys WHERE key_hash = ?1"},
        {&deleteLine_, "DELETE FROM lines WHERE id = ?1"},
        {&deleteWords_, "DELETE FROM line_words WHERE rowid = ?1"},
        {&recentLines_, "SELECT time_utc_ms, poster, slot, address, bytes, id, action, addressee, text, private_from, "
                        "private_to FROM lines "
         "WHERE id > coalesce((SELECT after_line FROM history_start), 0) ORDER BY id DESC LIMIT ?1"},
        {&clearHistory_, "INSERT OR REPLACE INTO history_start (id, after_line) VALUES (1, ?1)"},
        {&lastLineNumber_,
         "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'lines'), 0), "
         "coalesce((SELECT max(id) FROM lines), 0))"},
        {&keys_, "SELECT key_hash, user_name, shown_name, last_seen_utc_ms FROM keys ORDER BY key_hash"},
        // The oldest first by the time index, so a step costs its rows, not the transcript's.
        {&prune_,
         "DELETE FROM lines WHERE id IN "
         "(SELECT id FROM lines WHERE time_utc_ms < ?1 ORDER BY time_utc_ms, id LIMIT ?2)"},
        // The first added first, through the row id.
        {&pruneOldest_, "DELETE FROM lines WHERE id IN (SELECT id FROM lines ORDER BY id LIMIT ?1)"},
        // A step gives back at most 1,024 pages (4 MiB of 4 KiB pages): milliseconds of moving pages.
        {&vacuum_, "PRAGMA incremental_vacuum(1024)"},
        {&pageCount_, "PRAGMA page_count"},
        {&freePages_, "PRAGMA freelist_count"},
        // The words of a line go in with it, or with a later commit, and leave before it.
        {&insertWords_, "INSERT INTO line_words (rowid, words) VALUES (last_insert_rowid(), ?1)"},
        {&pruneWords_,
         "DELETE FROM line_words WHERE rowid IN "
         "(SELECT id FROM lines WHERE time_utc_ms < ?1 ORDER BY time_utc_ms, id LIMIT ?2)"},
        {&mergeWords_, "INSERT INTO line_words (line_words, rank) VALUES ('merge', -500)"},
        {&pruneOldestWords_, "DELETE FROM line_words WHERE rowid IN (SELECT id FROM lines ORDER BY id LIMIT ?1)"},
    };
    for (const auto& [statement, sql] : statements) {
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
            failedCode_ = sqlite3_extended_errcode(db_);
            failedInIndex_ = std::strstr(sql, "line_words") != nullptr;
            return Failure{SqliteReason(db_)};
        }
        statement->reset(prepared);
    }
    const std::optional<std::string> pageSize = QueryText(db_, "PRAGMA page_size");
    if (!pageSize) return Failure{SqliteReason(db_)};
    pageSize_ = std::atoll(pageSize->c_str());
    return {};
}

std::string TranscriptStore::Reason(const char* doing) const {
    return std::string("cannot ") + doing + " " + path_ + ": " + SqliteReason(db_);
}

void TranscriptStore::Queue(Change change) {
    queue_.push_back(std::move(change));
    if (queue_.size() == 1 && firstQueued_) firstQueued_();
}

void TranscriptStore::AddLine(StoredLine line) { Queue(std::move(line)); }

bool TranscriptStore::SaveKey(StoredKey key) {
    key.keyHash = NormalHash(std::move(key.keyHash));
    if (key.keyHash.empty()) return false;
    Queue(std::move(key));
    return true;
}

void TranscriptStore::DeleteLine(int64_t number) { Queue(Delete{number}); }

void TranscriptStore::ClearHistory(int64_t afterLine) { Queue(ClearedHistory{afterLine}); }

void TranscriptStore::ForgetKey(std::string keyHash) {
    keyHash = NormalHash(std::move(keyHash));
    if (!keyHash.empty()) Queue(Forget{std::move(keyHash)});
}

Result<void> TranscriptStore::Run(sqlite3_stmt* statement, const char* doing) {
    Result<void> result;
    if (sqlite3_step(statement) != SQLITE_DONE) {
        result = Failure{Reason(doing)};  // before the reset, which may clear it
        failedCode_ = sqlite3_extended_errcode(db_);
        failedInIndex_ = statement == insertWords_.get() || statement == deleteWords_.get() ||
                         statement == pruneWords_.get() || statement == pruneOldestWords_.get() ||
                         statement == mergeWords_.get() || statement == indexLine_.get();
    }
    Done(statement);
    return result;
}

bool TranscriptStore::IndexAtFault() const {
    switch (failedCode_ & 0xff) {
    case SQLITE_CORRUPT: return true;  // the index's own tables are the likely part; a retry tells
    // The whole file's troubles, which a write without the index would meet as well.
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN: return false;
    default: return failedInIndex_;
    }
}

void TranscriptStore::IndexBroken(std::string reason) {
    index_ = IndexState::Broken;
    unindexedWords_.clear();  // the rebuild takes every line's words
    rebuiltThrough_ = 0;
    indexFailure_ = std::move(reason);
}

Result<void> TranscriptStore::Write(const Change& change, bool withWords) {
    sqlite3_stmt* statement = nullptr;
    int rc = SQLITE_OK;
    const auto text = [&](int index, const std::string& value) {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    const auto maybeText = [&](int index, const std::optional<std::string>& value) {
        if (value) text(index, *value);  // an unbound parameter is NULL
    };
    const auto number = [&](int index, int64_t value) {
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(statement, index, value);
    };
    if (const auto* line = std::get_if<StoredLine>(&change)) {
        statement = insertLine_.get();
        number(1, line->timeUtcMs);
        text(2, line->poster);
        number(3, line->slot);
        text(4, line->address);
        if (rc == SQLITE_OK) rc = sqlite3_bind_blob64(statement, 5, line->bytes.data(), line->bytes.size(), SQLITE_STATIC);
        if (line->number > 0) number(6, line->number);
        maybeText(7, line->action);
        maybeText(8, line->addressee);
        maybeText(9, line->text);
        maybeText(10, line->privateFrom);
        maybeText(11, line->privateTo);
    } else if (const auto* key = std::get_if<StoredKey>(&change)) {
        statement = saveKey_.get();
        text(1, key->keyHash);
        text(2, key->userName);
        text(3, key->shownName);
        number(4, key->lastSeenUtcMs);
    } else if (const auto* forget = std::get_if<Forget>(&change)) {
        statement = forgetKey_.get();
        text(1, forget->keyHash);
    } else if (const auto* cleared = std::get_if<ClearedHistory>(&change)) {
        statement = clearHistory_.get();
        number(1, cleared->afterLine);
    } else {
        statement = deleteLine_.get();
        number(1, std::get<Delete>(change).number);
    }
    if (rc != SQLITE_OK) {
        Done(statement);
        return Failure{std::string("cannot write to ") + path_ + ": " + sqlite3_errstr(rc)};
    }
    Result<void> written = Run(statement, "write to");
    // A private line's words are indexed too: the search reads them for its two parties alone.
    // While the index is rebuilt, the rebuild takes the line's words.
    const auto* line = std::get_if<StoredLine>(&change);
    if (line && written && indexWords_ && index_ == IndexState::Whole && !withWords) {
        staged_.push_back({sqlite3_last_insert_rowid(db_), LineWords(line->bytes)});
        return written;
    }
    if (line && written && indexWords_ && index_ == IndexState::Whole) {
        const std::string words = LineWords(line->bytes);
        statement = insertWords_.get();
        rc = sqlite3_bind_text64(statement, 1, words.data(), words.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) {
            Done(statement);
            return Failure{std::string("cannot write to ") + path_ + ": " + sqlite3_errstr(rc)};
        }
        written = Run(statement, "index the words of");
    }
    if (const auto* gone = std::get_if<Delete>(&change); gone && written && index_ != IndexState::Broken) {
        statement = deleteWords_.get();
        sqlite3_bind_int64(statement, 1, gone->number);
        written = Run(statement, "remove the words of a line from");
    }
    return written;
}

Result<void> TranscriptStore::WriteAll(const std::vector<Change>& changes, bool withWords) {
    failedCode_ = SQLITE_OK;  // a failure of this write's own, or none
    failedInIndex_ = false;
    staged_.clear();
    if (Result<void> begun = Run(begin_.get(), "begin writing to"); !begun) return begun;
    // The waiting words first: a line deleted now takes its words along.
    Result<void> written = withWords ? WriteWaitingWords() : Result<void>();
    for (size_t i = 0; i < changes.size() && written; ++i) written = Write(changes[i], withWords);
    if (written) written = Run(commit_.get(), "commit to");
    if (written) {
        if (withWords) {
            unindexedWords_.clear();
            wordsWritten_ = std::chrono::steady_clock::now();
        }
        std::move(staged_.begin(), staged_.end(), std::back_inserter(unindexedWords_));
        staged_.clear();
        return written;
    }
    staged_.clear();
    // Some failures end the transaction themselves; the others leave it to be rolled back.
    if (!sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
    return written;
}

bool TranscriptStore::WordsGoWith(const std::vector<Change>& changes) const {
    if (!indexWords_ || index_ != IndexState::Whole) return false;
    size_t lines = unindexedWords_.size();
    for (const Change& change : changes) {
        if (std::holds_alternative<Delete>(change)) return true;
        lines += std::holds_alternative<StoredLine>(change) ? 1 : 0;
    }
    if (lines == 0) return false;
    return lines >= kWordsBatch || std::chrono::steady_clock::now() - wordsWritten_ >= wordsWait_;
}

Result<void> TranscriptStore::WriteWaitingWords() {
    const Result<sqlite3_stmt*> insert =
        SearchStatement(indexLine_, "INSERT INTO line_words (rowid, words) VALUES (?1, ?2)");
    if (!insert) return Failure{insert.Error()};
    for (const LineWordsToIndex& line : unindexedWords_) {
        sqlite3_bind_int64(*insert, 1, line.id);
        sqlite3_bind_text64(*insert, 2, line.words.data(), line.words.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (Result<void> written = Run(*insert, "index the words of"); !written) return written;
    }
    return {};
}

Result<void> TranscriptStore::IndexWaitingWords() {
    if (unindexedWords_.empty()) return {};
    const Result<void> written = WriteAll({}, true);
    if (written || !IndexAtFault()) return written;
    IndexBroken(written.Error());
    return {};
}

Result<void> TranscriptStore::Commit() {
    if (queue_.empty()) return {};
    const std::vector<Change> queue = std::move(queue_);
    queue_.clear();
    const Result<void> written = WriteAll(queue, WordsGoWith(queue));
    if (written || index_ == IndexState::Broken || !IndexAtFault()) return written;
    // No line is lost for the index's sake: the same changes again without it. When that works,
    // the index was what failed, and it is rebuilt; when not, the file has a fault of its own.
    const IndexState was = index_;
    index_ = IndexState::Broken;
    Result<void> again = WriteAll(queue, false);
    index_ = was;
    if (again) IndexBroken(written.Error());
    return again;
}

Result<std::vector<StoredLine>> TranscriptStore::RecentLines(int count) {
    std::vector<StoredLine> lines;
    if (count <= 0) return lines;
    sqlite3_stmt* statement = recentLines_.get();
    sqlite3_bind_int(statement, 1, count);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        lines.push_back({sqlite3_column_int64(statement, 0), Bytes(statement, 1), sqlite3_column_int(statement, 2),
                         Bytes(statement, 3), Bytes(statement, 4), sqlite3_column_int64(statement, 5),
                         MaybeBytes(statement, 6), MaybeBytes(statement, 7), MaybeBytes(statement, 8),
                         MaybeBytes(statement, 9), MaybeBytes(statement, 10)});
    }
    const Result<void> read = rc == SQLITE_DONE ? Result<void>() : Failure{Reason("read the lines of")};
    Done(statement);
    if (!read) return Failure{read.Error()};
    std::reverse(lines.begin(), lines.end());
    return lines;
}

Result<int64_t> TranscriptStore::LastLineNumber() {
    sqlite3_stmt* statement = lastLineNumber_.get();
    const int rc = sqlite3_step(statement);
    const int64_t last = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    const Result<void> read = rc == SQLITE_ROW ? Result<void>() : Failure{Reason("read the line numbers of")};
    Done(statement);
    if (!read) return Failure{read.Error()};
    return last;
}

Result<std::vector<StoredKey>> TranscriptStore::Keys() {
    std::vector<StoredKey> keys;
    sqlite3_stmt* statement = keys_.get();
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        keys.push_back({Bytes(statement, 0), Bytes(statement, 1), Bytes(statement, 2), sqlite3_column_int64(statement, 3)});
    const Result<void> read = rc == SQLITE_DONE ? Result<void>() : Failure{Reason("read the keys of")};
    Done(statement);
    if (!read) return Failure{read.Error()};
    return keys;
}

size_t TranscriptStore::QueuedLines() const {
    return size_t(std::count_if(queue_.begin(), queue_.end(),
                                [](const Change& change) { return std::holds_alternative<StoredLine>(change); }));
}

Result<void> TranscriptStore::Vacuum() {
    // One row for each page given back.
    int rc;
    while ((rc = sqlite3_step(vacuum_.get())) == SQLITE_ROW) {}
    const Result<void> done = rc == SQLITE_DONE ? Result<void>() : Failure{Reason("give space back from")};
    Done(vacuum_.get());
    return done;
}

Result<int> TranscriptStore::RemoveLines(sqlite3_stmt* words, sqlite3_stmt* statement,
                                         const std::function<void(sqlite3_stmt*)>& bind, const char* doing) {
    // The lines that go take their words along: those that wait for the index go into it first.
    // Pruning goes on without them when that fails, as it must on a full disk.
    (void)IndexWaitingWords();
    const bool withWords = index_ != IndexState::Broken;
    failedCode_ = SQLITE_OK;
    failedInIndex_ = false;
    bind(words);
    bind(statement);
    Result<int> removed = RemoveLinesOnce(withWords ? words : nullptr, statement, doing);
    if (removed || !withWords || !IndexAtFault()) {
        Done(words);
        return removed;
    }
    // As a commit does: the lines go all the same, and the index is rebuilt.
    bind(statement);
    const Result<int> again = RemoveLinesOnce(nullptr, statement, doing);
    Done(words);
    if (again) IndexBroken(removed.Error());
    return again;
}

Result<int> TranscriptStore::RemoveLinesOnce(sqlite3_stmt* words, sqlite3_stmt* statement, const char* doing) {
    if (Result<void> begun = Run(begin_.get(), doing); !begun) {
        Done(statement);
        return Failure{begun.Error()};
    }
    // The lines' words first, while the same selection still finds the lines.
    Result<void> done = words ? Run(words, doing) : Result<void>();
    if (done) done = Run(statement, doing);
    else Done(statement);
    const int removed = done ? sqlite3_changes(db_) : 0;
    // The index keeps a deleted line's words until its segments are merged: a bounded share of
    // that work now (500 pages, any segments) lets the file shrink with the lines.
    if (done && words && removed > 0) done = Run(mergeWords_.get(), doing);
    if (done) done = Run(commit_.get(), doing);
    if (!done) {
        if (!sqlite3_get_autocommit(db_)) (void)Run(rollback_.get(), "roll back");
        return Failure{done.Error()};
    }
    if (words && removed > 0) WatchIndexDepth();
    // The freed pages go back in a transaction of their own, once the index's writes are
    // committed, at most 4 MiB a step (the statement says) so that no step holds the loop long; the file
    // shrinks at the next checkpoint.
    if (removed > 0) done = Vacuum();
    if (!done) return Failure{done.Error()};
    return removed;
}

Result<int> TranscriptStore::PruneStep(int64_t cutoffUtcMs, int maxRows) {
    if (maxRows <= 0) return 0;
    return RemoveLines(
        pruneWords_.get(), prune_.get(),
        [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, cutoffUtcMs);
            sqlite3_bind_int(statement, 2, maxRows);
        },
        "prune the lines of");
}

Result<int64_t> TranscriptStore::UsedBytes() {
    int64_t pages[2] = {0, 0};
    sqlite3_stmt* statements[2] = {pageCount_.get(), freePages_.get()};
    for (int i = 0; i < 2; ++i) {
        const int rc = sqlite3_step(statements[i]);
        if (rc != SQLITE_ROW) {
            Result<int64_t> failed = Failure{Reason("measure")};  // before the reset, which may clear it
            Done(statements[i]);
            return failed;
        }
        pages[i] = sqlite3_column_int64(statements[i], 0);
        Done(statements[i]);
    }
    return (pages[0] - pages[1]) * pageSize_;
}

Result<int> TranscriptStore::PruneToSize(int64_t maxBytes, int maxRows) {
    if (maxRows <= 0) return 0;
    const Result<int64_t> used = UsedBytes();
    if (!used) return Failure{used.Error()};
    if (*used <= maxBytes) return 0;
    return RemoveLines(
        pruneOldestWords_.get(), pruneOldest_.get(),
        [&](sqlite3_stmt* statement) { sqlite3_bind_int(statement, 1, maxRows); }, "prune the lines of");
}
