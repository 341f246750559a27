// TranscriptStore: the room's transcript and its people's keys, kept in DIR/room.sqlite3 so they
// outlive the process. Writes are queued in memory and written together by Commit in one
// transaction, so the room decides when the file is touched; the file is in WAL mode with
// synchronous=NORMAL, so a commit survives the process being killed, though not a power loss.
//
// Everything runs on the event loop's thread, so no call waits: a database locked by another
// connection is a failure to report (after at most a few milliseconds), never a wait. The one
// exception is the copy of the log back into the file, with its syncs, which a thread of the
// store's own does (wal_checkpointer.h). Lines are
// read newest first through the row id and pruned through an index on their time, so both cost
// the same on a transcript of a gigabyte as on an empty one.
//
// The search index costs each transaction that writes it a fixed price of its own (a new
// segment, about as much as the lines of a busy turn), so while commits come fast their lines'
// words go in together: a commit writes the words of its lines, and of those that wait, when
// kWordsWait has passed since words last went in or kWordsBatch lines wait; otherwise they wait.
// They go in before any search reads the index, any line leaves, and the store closes. A line is
// committed whole all the same; its words are what a kill can lose, and Open indexes every line
// above the newest indexed one. A line's row id is its number in the
// room; a number once given is never given again, not even after the line is pruned. Only a hash of a person's key is
// ever handed to the store; it refuses anything that is not one. Every value is bound, never
// written into SQL.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class WalCheckpointer;

struct StoredLine {
    int64_t timeUtcMs = 0;  // when it was posted
    std::string poster;     // the poster's shown name (UTF-8)
    int slot = 0;           // the poster's connection slot
    std::string address;    // the poster's peer address text
    std::string bytes;      // the line exactly as every stream got it after its number's marker (any byte, NUL too)
    int64_t number = 0;     // the line's number in the room and its row id; 0: the store gives the next one
    // The line's parts as posted: decoded and cleaned, not escaped, so the transcript reads
    // without the room's markup. A post has all three (any may be empty); a line of the room's
    // own ("leaves the room") has its action alone; a line stored before the parts were kept has
    // none, and a reader takes them from `bytes`.
    std::optional<std::string> action;
    std::optional<std::string> addressee;
    std::optional<std::string> text;
    // A private line (a whisper) names its two parties by the hashes of their keys, the poster's
    // and the addressee's (whose shown name is `addressee`); only they ever get it again. Absent
    // for a line everyone sees. A private line is in the history pages and search of its two
    // parties alone, and in no export of the room.
    std::optional<std::string> privateFrom{};
    std::optional<std::string> privateTo{};

    bool operator==(const StoredLine&) const = default;
};

// A stored line with its number (its row id), as the history pages show it.
struct NumberedLine {
    int64_t number = 0;
    int64_t timeUtcMs = 0;
    std::string poster;
    std::string bytes;

    bool operator==(const NumberedLine&) const = default;
};

// A line that a search found: its words (line_words.h) with every word that matched between
// kMarkStart and kMarkEnd, characters that no stored line's words hold.
struct FoundLine {
    static constexpr char kMarkStart = '\x01';
    static constexpr char kMarkEnd = '\x02';
    int64_t number = 0;
    int64_t timeUtcMs = 0;
    std::string poster;
    std::string marked;
    bool whisper = false;  // a private line, found for one of its two parties

    bool operator==(const FoundLine&) const = default;
};

// What a search found, newest first; `cutShort` when it ran out of its time before it had looked
// through the whole index (there may be more).
struct FoundLines {
    std::vector<FoundLine> lines;
    bool cutShort = false;
};

struct StoredKey {
    std::string keyHash;   // SHA-256 of the person's key, as 64 hex digits
    std::string userName;  // the name as received (URL-encoded text)
    std::string shownName;
    int64_t lastSeenUtcMs = 0;

    bool operator==(const StoredKey&) const = default;
};

class TranscriptStore {
public:
    static constexpr const char* kFileName = "room.sqlite3";
    // The schema this build writes; a file of a later one is refused rather than misread.
    static constexpr int kSchemaVersion = 7;
    // How long a statement may wait for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5;
    // A commit writes the waiting words once this many lines wait, or this long after words last
    // went in.
    static constexpr size_t kWordsBatch = 64;
    static constexpr std::chrono::milliseconds kWordsWait{50};

    // Opens or creates DIR/room.sqlite3 and its tables; fails with one line naming the file and
    // the reason. A folder that does not exist is created, readable by its owner only; the file
    // and its journals are its owner's alone, whatever the umask. A file that cannot give pruned
    // space back yet is rewritten once, and `notice` hears when that starts and how long it took.
    static Result<std::unique_ptr<TranscriptStore>> Open(const std::string& dir,
                                                         const std::function<void(const std::string&)>& notice = {});
    ~TranscriptStore();
    TranscriptStore(const TranscriptStore&) = delete;
    TranscriptStore& operator=(const TranscriptStore&) = delete;

    // Queued for the next Commit, in order; nothing touches the file yet.
    void AddLine(StoredLine line);
    // Insert or replace by keyHash. False, and nothing queued, when keyHash is not 64 hex
    // digits; upper-case digits are taken as their lower-case ones, so a key has one spelling.
    [[nodiscard]] bool SaveKey(StoredKey key);
    void ForgetKey(std::string keyHash);
    // The line of that number leaves the transcript.
    void DeleteLine(int64_t number);
    // RecentLines gives only lines numbered after `afterLine` from now on, also after a restart;
    // the lines stay in the transcript.
    void ClearHistory(int64_t afterLine);
    bool HasQueued() const { return !queue_.empty(); }
    // Told when a change is queued while nothing was: its owner commits soon.
    void OnFirstQueued(std::function<void()> told) { firstQueued_ = std::move(told); }
    // How many stored lines Open put into the search index, and how long that took: a file of an
    // older build gets its index then, once.
    int64_t IndexedAtOpen() const { return indexedAtOpen_; }
    // Whether lines are indexed as they are stored (on unless a benchmark turns it off to
    // measure its cost); lines stored while it is off are indexed when the file is next opened.
    void IndexWords(bool on) { indexWords_ = on; }
    std::chrono::milliseconds IndexingTime() const { return indexingTime_; }
    // The search index's health. A commit, prune or search that finds the index broken (SQLite
    // calls it corrupt, or one of the index's own statements fails for a reason that is not the
    // whole file's, such as a full disk) does its work without it: the lines are stored all the
    // same, and the index is rebuilt from them, a bounded step at a time (RebuildIndexStep), while
    // search is unavailable.
    bool IndexRebuilding() const { return index_ != IndexState::Whole; }
    // Why the index was found broken, once each time it is: for the room's notice.
    std::optional<std::string> TakeIndexFailure() { return std::exchange(indexFailure_, std::nullopt); }
    // One step of the rebuild, in a transaction of its own: a broken index is replaced by an empty
    // one, or the words of at most `maxRows` lines go into the new one; how many lines. Once a
    // step finds fewer, the index is whole and lines are indexed as they are stored again.
    Result<int> RebuildIndexStep(int maxRows);
    // The lines among what is queued: what a failed commit leaves unstored.
    size_t QueuedLines() const;

    // Writes everything queued in one transaction. On failure the transaction is rolled back and
    // the queue dropped (the room goes on in memory).
    Result<void> Commit();
    // How long after words last went in a commit writes the waiting words (kWordsWait unless set).
    void WordsWait(std::chrono::milliseconds wait) { wordsWait_ = wait; }
    // Whether stored lines wait for their words to go into the search index.
    bool WordsWaiting() const { return !unindexedWords_.empty(); }
    // Writes the words of the lines that wait for them, in one transaction; a failure of the
    // index's own has it rebuilt (TakeIndexFailure), as a commit's does.
    Result<void> IndexWaitingWords();

    // The newest `count` lines after the last ClearHistory, oldest first (in the order they were
    // added, whatever the clock said).
    Result<std::vector<StoredLine>> RecentLines(int count);
    // History and search (transcript_search.cpp), as the person whose key hash is `reader` may
    // read them: every line everyone sees, and the private lines of which they are one of the two
    // parties; a reader that is not a key hash reads no private line. A search finds every line
    // committed before it (the words that wait go into the index first); a line pruned or
    // deleted leaves the index too.
    // At most `count` lines numbered below `before`, the newest of them, oldest first.
    Result<std::vector<NumberedLine>> LinesBefore(int64_t before, int count, const std::string& reader);
    // At most `count` lines numbered `from` or above, the oldest of them, oldest first.
    Result<std::vector<NumberedLine>> LinesFrom(int64_t from, int count, const std::string& reader);
    // At most `count` lines numbered below `before` whose words match `query` (FTS5 syntax, as
    // search_query.h makes it), newest first; a query that does not parse fails. A search stops
    // after kSearchTime (transcript_search.cpp) with what it has found by then.
    Result<FoundLines> Search(const std::string& query, int64_t before, int count, const std::string& reader);
    // The highest line number the file has ever held (0 for none), pruned lines included.
    Result<int64_t> LastLineNumber();
    // Every stored key, by keyHash.
    Result<std::vector<StoredKey>> Keys();
    // Removes at most `maxRows` of the oldest lines posted before `cutoffUtcMs`, in one short
    // transaction; how many went (0: nothing older is left).
    Result<int> PruneStep(int64_t cutoffUtcMs, int maxRows);
    // While the file's pages in use hold more than `maxBytes`, removes at most `maxRows` of the
    // oldest lines in one short transaction; how many went (0: the file is within the bound).
    // Each step of either kind gives the pages it freed back to the file system.
    Result<int> PruneToSize(int64_t maxBytes, int maxRows);
    // The bytes of the file's pages that hold something (its free pages aside).
    Result<int64_t> UsedBytes();

private:
    struct Forget {
        std::string keyHash;
    };
    struct Delete {
        int64_t number = 0;
    };
    struct ClearedHistory {
        int64_t afterLine = 0;
    };
    using Change = std::variant<StoredLine, StoredKey, Forget, Delete, ClearedHistory>;
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    // Whole: written with each line. Broken: to be replaced, neither written nor read. Rebuilding:
    // new, and filled from the lines up to rebuiltThrough_; lines stored meanwhile are left to the
    // rebuild, while a line that goes takes its words along.
    enum class IndexState { Whole, Broken, Rebuilding };

    TranscriptStore(sqlite3* db, std::string path);
    // Writes `changes` in one transaction, rolled back on failure; with `withWords`, the words of
    // every line waiting for them and of the changes' own lines too.
    Result<void> WriteAll(const std::vector<Change>& changes, bool withWords);
    // Whether the transaction for `changes` writes the waiting words as well.
    bool WordsGoWith(const std::vector<Change>& changes) const;
    // Into the index, the words of the lines that wait for them, inside a transaction begun.
    Result<void> WriteWaitingWords();
    // Whether the last failure was the index's: SQLite found something corrupt, or one of the
    // index's statements failed for a reason that is not the whole file's.
    bool IndexAtFault() const;
    // From now on the index is neither written nor read until it is rebuilt; `reason` is kept for
    // the notice.
    void IndexBroken(std::string reason);
    // An index whose own records are too broken for SQLite to open it cannot be dropped either:
    // before anything has opened it, its tables are emptied and given the records of a new, empty
    // index. False when that failed too.
    bool EmptyUnopenableIndex();
    // Deletes at most `maxRows` rows of each of a broken index's tables, in one transaction;
    // whether they are empty now.
    Result<bool> EmptyIndexStep(int maxRows);
    // The levels of the index's segments, as its structure record says (0 when it cannot be read).
    int64_t IndexLevels();
    // Each merge of SQLite 3.40's FTS5 with a negative page count, which prune steps run so that
    // the file gives back the space of pruned lines, adds a level to the index, and an index of
    // more than 2,000 levels is one that no connection can open any more ("database disk image is
    // malformed"). Past kMaxIndexLevels the index is rebuilt, which leaves it a level or two deep.
    static constexpr int64_t kMaxIndexLevels = 1000;
    void WatchIndexDepth();
    Result<void> Prepare();
    // Steps a statement that returns no rows and resets it.
    Result<void> Run(sqlite3_stmt* statement, const char* doing);
    // One change; a line's words go into the index with `withWords`, else they wait (staged_).
    Result<void> Write(const Change& change, bool withWords);
    void Queue(Change change);
    // Runs the delete `statement`, bound already, after `words`, which deletes the same lines'
    // words from the search index, in one transaction, then gives the freed pages back.
    // `bind` binds both. A step that fails for the index's sake is done again without it.
    Result<int> RemoveLines(sqlite3_stmt* words, sqlite3_stmt* statement, const std::function<void(sqlite3_stmt*)>& bind,
                            const char* doing);
    Result<int> RemoveLinesOnce(sqlite3_stmt* words, sqlite3_stmt* statement, const char* doing);
    // Gives the file's free pages back to the file system.
    Result<void> Vacuum();
    std::string Reason(const char* doing) const;
    // Puts the words of every line that is not in the search index yet into it, in steps of a
    // bounded transaction each, so a file of an older build gets its index once; how many.
    Result<int64_t> IndexUnindexedLines();
    // Indexes the words of each line that `lines` (bound already) gives as (id, bytes), in one
    // transaction; how many, with the last id in `last`.
    Result<int> IndexLines(sqlite3_stmt* lines, const char* doing, int64_t& last);
    // The statements of transcript_search.cpp, prepared on first use.
    Result<sqlite3_stmt*> SearchStatement(Statement& statement, const char* sql);

    sqlite3* db_;
    const std::string path_;
    std::unique_ptr<WalCheckpointer> checkpointer_;  // copies the log back off the loop's thread
    std::vector<Change> queue_;
    struct LineWordsToIndex {
        int64_t id = 0;
        std::string words;
    };
    // Lines committed whose words are not in the index yet, oldest first; staged_: those of the
    // transaction under way, until it commits.
    std::vector<LineWordsToIndex> unindexedWords_, staged_;
    std::chrono::steady_clock::time_point wordsWritten_;  // when words last went into the index
    std::chrono::milliseconds wordsWait_ = kWordsWait;
    std::function<void()> firstQueued_;
    int64_t indexedAtOpen_ = 0;
    bool indexWords_ = true;
    std::chrono::milliseconds indexingTime_{0};
    IndexState index_ = IndexState::Whole;
    int64_t rebuiltThrough_ = 0;
    std::optional<std::string> indexFailure_;
    // What the last failed statement failed with, and whether it was one of the index's own.
    int failedCode_ = 0;
    bool failedInIndex_ = false;
    Statement begin_, commit_, rollback_;
    Statement insertLine_, saveKey_, forgetKey_, deleteLine_, clearHistory_;
    Statement insertWords_, deleteWords_, pruneWords_, pruneOldestWords_, mergeWords_;
    Statement linesBefore_, linesFrom_, search_, indexLine_, unindexed_;
    Statement recentLines_, lastLineNumber_, keys_, prune_, pruneOldest_, vacuum_, pageCount_, freePages_;
    int64_t pageSize_ = 0;
};
