// The transcript store against real files in a temporary folder: what is committed comes back
// byte for byte and survives a killed process, what cannot be opened or written says why, a
// locked file fails at once instead of waiting, and pruning goes in bounded steps.
#include "chat/transcript_store.h"
#include "chat/wal_checkpointer.h"
#include "eventually.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;

namespace {

class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "transcript_store_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Give back any right a case took away, so the folder can be removed.
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::unique_ptr<TranscriptStore> Open(const fs::path& dir) {
        Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir.string());
        EXPECT_TRUE(store) << store.Error();
        return store ? std::move(*store) : nullptr;
    }
    std::unique_ptr<TranscriptStore> Open() { return Open(dir_); }

    // Runs SQL through a connection of the test's own on the store's file.
    static void Sql(const fs::path& file, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    fs::path File() const { return dir_ / TranscriptStore::kFileName; }
    // Copies the whole log back into the file and empties it, once the store's own checkpoint
    // thread is not copying just then.
    static void Checkpoint(const fs::path& file) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // A connection checkpoints a file in WAL mode only once it has read it.
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_TRUE(Eventually([db] {
            return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_BUSY;
        }));
        sqlite3_close(db);
    }

    fs::path dir_;
};

StoredLine Line(int64_t time, std::string bytes, std::string poster = "Ann") {
    return {time, std::move(poster), 3, "10.0.0.7", std::move(bytes), 0, std::nullopt, std::nullopt, std::nullopt};
}

StoredLine WithParts(StoredLine line, std::optional<std::string> action, std::optional<std::string> addressee,
                     std::optional<std::string> text) {
    line.action = std::move(action);
    line.addressee = std::move(addressee);
    line.text = std::move(text);
    return line;
}

// The line as the store gives it back, under the number it was given.
StoredLine Numbered(StoredLine line, int64_t number) {
    line.number = number;
    return line;
}

std::string Hash(char digit) { return std::string(64, digit); }

// What a read gave; a read that failed fails the test and gives nothing.
template <class T>
T Read(const Result<T>& read) {
    EXPECT_TRUE(read) << read.Error();
    return read ? *read : T{};
}

// The reason a call failed; empty, and the test failed, when it worked.
template <class T>
std::string Failed(const Result<T>& result) {
    EXPECT_FALSE(result);
    return result ? std::string() : result.Error();
}

TEST_F(StoreTest, LinesAndKeysComeBackByteForByteAfterReopening) {
    using namespace std::string_literals;
    const std::vector<StoredLine> lines = {
        WithParts(Line(1000, "<br></a>(12:00) Ann says Bob : hi<br>\r\n\r\n"), "says", "Bob", "hi"),
        Line(2000, "a\0b\xff\xfe\xc3("s, "Zo\xc3\xab\0\xff"s),  // NUL and invalid UTF-8, in the poster too
        WithParts(Line(1500, ""), "leaves the room", std::nullopt, std::nullopt),  // the clock stepped back
        {3000, "", 0, "", std::string(100000, '\x80'), 0, "", "", ""},
    };
    const std::vector<StoredKey> keys = {
        {Hash('a'), "Ann", "Ann", 10},
        {Hash('b'), "Zo%C3%AB+Ray", "Zo\xc3\xab Ray", 20},
    };
    {
        auto store = Open();
        ASSERT_TRUE(store);
        for (const StoredLine& line : lines) store->AddLine(line);
        for (const StoredKey& key : keys) ASSERT_TRUE(store->SaveKey(key));
        const Result<void> committed = store->Commit();
        ASSERT_TRUE(committed) << committed.Error();
        EXPECT_FALSE(store->HasQueued());
    }
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Read(store->Keys()), keys);
    // The newest n, oldest first, in the order they were added whatever their times say.
    const std::vector<std::pair<int, size_t>> rows = {{100, 0}, {4, 0}, {3, 1}, {1, 3}, {0, 4}, {-1, 4}};
    for (const auto& [count, first] : rows) {
        std::vector<StoredLine> expected;
        for (size_t i = first; i < lines.size(); ++i) expected.push_back(Numbered(lines[i], int64_t(i) + 1));
        EXPECT_EQ(Read(store->RecentLines(count)), expected) << "RecentLines(" << count << ")";
    }
}

// A line's number is its row id: the room's numbers are kept as given, the store gives the next
// one to a line without, and no number comes back after its line is pruned, not even after a
// reopening.
TEST_F(StoreTest, ALineNumberIsKeptAsGivenAndNeverGivenTwice) {
    {
        auto store = Open();
        ASSERT_TRUE(store);
        EXPECT_EQ(Read(store->LastLineNumber()), 0);
        store->AddLine(Numbered(Line(10, "ten"), 10));
        store->AddLine(Numbered(Line(20, "eleven"), 11));
        store->AddLine(Line(30, "next"));
        ASSERT_TRUE(store->Commit());
        EXPECT_EQ(Read(store->RecentLines(10)), (std::vector<StoredLine>{Numbered(Line(10, "ten"), 10),
                                                                         Numbered(Line(20, "eleven"), 11),
                                                                         Numbered(Line(30, "next"), 12)}));
        EXPECT_EQ(Read(store->PruneStep(100, 10)), 3);
        EXPECT_TRUE(Read(store->RecentLines(10)).empty());
        EXPECT_EQ(Read(store->LastLineNumber()), 12);
    }
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Read(store->LastLineNumber()), 12) << "after every line was pruned";
    store->AddLine(Line(40, "after"));
    ASSERT_TRUE(store->Commit());
    EXPECT_EQ(Read(store->RecentLines(1)), std::vector<StoredLine>{Numbered(Line(40, "after"), 13)});
}

// A cleared history stays cleared when the file is opened again, and the lines stay in the file.
TEST_F(StoreTest, AClearedHistoryReplaysOnlyLaterLinesAlsoAfterReopening) {
    {
        auto store = Open();
        ASSERT_TRUE(store);
        store->AddLine(Line(10, "one"));
        store->AddLine(Line(20, "two"));
        store->ClearHistory(2);
        store->AddLine(Line(30, "three"));
        ASSERT_TRUE(store->Commit());
        EXPECT_EQ(Read(store->RecentLines(10)), std::vector<StoredLine>{Numbered(Line(30, "three"), 3)});
    }
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Read(store->RecentLines(10)), std::vector<StoredLine>{Numbered(Line(30, "three"), 3)});
    EXPECT_EQ(Read(store->LinesFrom(1, 10, "")).size(), 3u) << "the transcript keeps what was said";
}

// A file of the first schema, as an earlier framechat wrote it, is brought up to date with its
// lines under their row ids as numbers, and its keys; lines from then on keep their parts.
TEST_F(StoreTest, AFileOfTheFirstSchemaIsMigrated) {
    Sql(File(), R"sql(
        CREATE TABLE lines (id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, poster TEXT NOT NULL,
            slot INTEGER NOT NULL, address TEXT NOT NULL, bytes BLOB NOT NULL) STRICT;
        CREATE INDEX lines_by_time ON lines (time_utc_ms);
        CREATE TABLE keys (key_hash TEXT PRIMARY KEY CHECK (length(key_hash) = 64), user_name TEXT NOT NULL,
            shown_name TEXT NOT NULL, last_seen_utc_ms INTEGER NOT NULL) STRICT, WITHOUT ROWID;
        INSERT INTO lines VALUES (1, 10, 'Ann', 3, '10.0.0.7', CAST('first' AS BLOB));
        INSERT INTO lines VALUES (4, 20, 'Ann', 3, '10.0.0.7', CAST('fourth' AS BLOB));
        INSERT INTO keys VALUES (printf('%064d', 0), 'Ann', 'Ann', 5);
        PRAGMA user_version = 1;
    )sql");
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Read(store->RecentLines(10)),
              (std::vector<StoredLine>{Numbered(Line(10, "first"), 1), Numbered(Line(20, "fourth"), 4)}));
    EXPECT_EQ(Read(store->Keys()), (std::vector<StoredKey>{{std::string(64, '0'), "Ann", "Ann", 5}}));
    EXPECT_EQ(Read(store->LastLineNumber()), 4);
    EXPECT_EQ(Read(store->PruneStep(15, 10)), 1);
    // The old lines have no parts; a new one keeps them.
    store->AddLine(WithParts(Line(30, "next"), "asks", "Ann", "ok?"));
    ASSERT_TRUE(store->Commit());
    EXPECT_EQ(Read(store->RecentLines(1)),
              std::vector<StoredLine>{Numbered(WithParts(Line(30, "next"), "asks", "Ann", "ok?"), 5)});
}

TEST_F(StoreTest, KeyChangesApplyInTheOrderTheyWereQueued) {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->SaveKey({Hash('1'), "old", "old", 1}));
    EXPECT_TRUE(store->SaveKey({Hash('1'), "new", "new", 2}));  // replaces by hash
    EXPECT_TRUE(store->SaveKey({Hash('2'), "gone", "gone", 1}));
    store->ForgetKey(Hash('2'));
    store->ForgetKey(Hash('3'));
    EXPECT_TRUE(store->SaveKey({Hash('3'), "back", "back", 3}));  // forgotten, then saved again
    EXPECT_TRUE(store->SaveKey({Hash('C'), "upper", "upper", 4})) << "upper-case hex is the same hash";
    store->ForgetKey(Hash('c'));
    const std::vector<std::string> refused = {"", Hash('g'), std::string(63, 'a'), std::string(65, 'a'),
                                              "secret key text", std::string(32, '\0') + std::string(32, 'a')};
    for (const std::string& hash : refused) EXPECT_FALSE(store->SaveKey({hash, "x", "x", 0})) << hash;
    const Result<void> committed = store->Commit();
    ASSERT_TRUE(committed) << committed.Error();
    const std::vector<StoredKey> expected = {{Hash('1'), "new", "new", 2}, {Hash('3'), "back", "back", 3}};
    EXPECT_EQ(Read(store->Keys()), expected);
}

TEST_F(StoreTest, AStoreClosedWithChangesStillQueuedWritesThem) {
    {
        auto store = Open();
        ASSERT_TRUE(store);
        store->AddLine(Line(1, "last words"));
    }
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Read(store->RecentLines(10)), std::vector<StoredLine>{Numbered(Line(1, "last words"), 1)});
}

// A child commits one line, queues another and dies without closing anything: the committed line
// is in the file, the queued one is not.
TEST_F(StoreTest, ACommitSurvivesTheProcessBeingKilled) {
    const std::vector<std::pair<const char*, std::function<void()>>> endings = {
        {"_exit", [] { _exit(0); }},
        {"SIGKILL", [] { raise(SIGKILL); }},
    };
    for (const auto& [name, end] : endings) {
        const fs::path dir = dir_ / name;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir.string());
            if (!store) _exit(2);
            (*store)->AddLine(Line(1, name));
            if (!(*store)->Commit()) _exit(3);
            (*store)->AddLine(Line(2, "never committed"));
            end();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (std::string(name) == "SIGKILL")
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " status " << status;
        EXPECT_TRUE(fs::exists(dir / "room.sqlite3-wal")) << name << ": the line is still only in the WAL";
        auto store = Open(dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(Read(store->RecentLines(10)), std::vector<StoredLine>{Numbered(Line(1, name), 1)}) << name;
    }
}

TEST_F(StoreTest, AStoreThatCannotBeOpenedSaysWhichFileAndWhy) {
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        bool needsNonRoot;
        std::function<void(const fs::path&)> setUp;
        std::string openAt;  // relative to the case's folder
        std::string reason;
    };
    const auto writeFile = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
    const std::vector<Row> rows = {
        {"the folder is a file", false, [&](const fs::path& d) { writeFile(d / "plain", "x"); }, "plain",
         "it is not a folder"},
        {"the folder is under a file", false, [&](const fs::path& d) { writeFile(d / "plain", "x"); }, "plain/state",
         "cannot create the folder"},
        {"the file is a folder", false, [](const fs::path& d) { fs::create_directories(d / "room.sqlite3"); }, "",
         "room.sqlite3: unable to open database file"},
        {"the file is not a database", false,
         [&](const fs::path& d) { writeFile(d / "room.sqlite3", std::string(4096, 'x')); }, "",
         "room.sqlite3: file is not a database"},
        {"the file is another program's", false,
         [](const fs::path& d) { Sql(d / "room.sqlite3", "CREATE TABLE other (x)"); }, "",
         "holds tables that are not a room's"},
        {"the file is of a later schema", false,
         [](const fs::path& d) { Sql(d / "room.sqlite3", "PRAGMA user_version = 99"); }, "",
         "written by a later framechat (schema 99"},
        {"the folder cannot be written", true, [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); }, "",
         "room.sqlite3: cannot create it: Permission denied"},
        {"the file cannot be written", true,
         [](const fs::path& d) {
             (void)TranscriptStore::Open(d.string());
             fs::permissions(d / "room.sqlite3", fs::perms::owner_read);
         },
         "", "room.sqlite3: it can only be read, not written"},
    };
    for (const Row& row : rows) {
        if (row.needsNonRoot && root) {
            std::cout << "skipped as root: " << row.name << "\n";
            continue;
        }
        const fs::path caseDir = dir_ / row.name;
        fs::create_directories(caseDir);
        row.setUp(caseDir);
        const fs::path at = row.openAt.empty() ? caseDir : caseDir / row.openAt;
        const std::string error = Failed(TranscriptStore::Open(at.string()));
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.name << ": " << error;
        EXPECT_NE(error.find(at.string()), std::string::npos) << row.name << " names the place: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << row.name << ": one line";
    }
}

TEST_F(StoreTest, AMissingFolderIsCreatedForItsOwnerOnly) {
    const fs::path dir = dir_ / "a" / "b";
    ASSERT_TRUE(Open(dir));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(dir / "room.sqlite3"));
}

// Another connection holds the write lock: the commit fails at once with the reason, drops its
// queue and writes nothing; once the lock is gone the next commit works.
TEST_F(StoreTest, ACommitAgainstALockedFileFailsAtOnceAndTheNextOneWorks) {
    auto store = Open();
    ASSERT_TRUE(store);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

    store->AddLine(Line(1, "lost"));
    EXPECT_TRUE(store->SaveKey({Hash('a'), "Ann", "Ann", 1}));
    const auto start = std::chrono::steady_clock::now();
    const std::string error = Failed(store->Commit());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no long wait for the lock";
    EXPECT_NE(error.find("room.sqlite3: database is locked"), std::string::npos) << error;
    EXPECT_FALSE(store->HasQueued());
    // Reading is not held up by the writer in WAL mode.
    EXPECT_TRUE(Read(store->RecentLines(10)).empty());

    // A prune is a write too, and fails the same way.
    const std::string pruneError = Failed(store->PruneStep(100, 10));
    EXPECT_NE(pruneError.find("database is locked"), std::string::npos) << pruneError;

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    store->AddLine(Line(2, "kept"));
    const Result<void> committed = store->Commit();
    EXPECT_TRUE(committed) << committed.Error();
    EXPECT_EQ(Read(store->RecentLines(10)), std::vector<StoredLine>{Numbered(Line(2, "kept"), 1)});
    EXPECT_TRUE(Read(store->Keys()).empty());
}

TEST_F(StoreTest, PruningInStepsRemovesOnlyOlderLinesAndAtMostTheStepsRows) {
    auto store = Open();
    ASSERT_TRUE(store);
    // Times as a clock gives them, one step back included: 10 20 30 40 50 15 60 70.
    const std::vector<int64_t> times = {10, 20, 30, 40, 50, 15, 60, 70};
    for (size_t i = 0; i < times.size(); ++i) store->AddLine(Line(times[i], std::to_string(i)));
    const Result<void> committed = store->Commit();
    ASSERT_TRUE(committed) << committed.Error();

    // Cut-off 50: the five lines before it go, two a step, the oldest by time first.
    const std::vector<std::pair<int, std::vector<std::string>>> steps = {
        {2, {"1", "2", "3", "4", "6", "7"}},  // 10 and 15
        {2, {"3", "4", "6", "7"}},            // 20 and 30
        {1, {"4", "6", "7"}},                 // 40, the last before 50
        {0, {"4", "6", "7"}},                 // nothing older left
    };
    for (const auto& [removed, left] : steps) {
        EXPECT_EQ(Read(store->PruneStep(50, 2)), removed);
        std::vector<std::string> kept;
        for (const StoredLine& line : Read(store->RecentLines(100))) kept.push_back(line.bytes);
        EXPECT_EQ(kept, left) << "after a step that removed " << removed;
    }
    EXPECT_EQ(Read(store->PruneStep(1000, 0)), 0) << "a step of no rows touches nothing";
    EXPECT_EQ(Read(store->RecentLines(100)).size(), 3u);
}

}  // namespace

namespace {

int64_t FileSize(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : int64_t(size);
}

std::string PragmaValue(const fs::path& file, const char* pragma) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// The first schema as the first build wrote it: no incremental vacuum.
constexpr const char* kFirstSchema = R"sql(
    PRAGMA journal_mode = WAL;
    CREATE TABLE lines (id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, poster TEXT NOT NULL,
                        slot INTEGER NOT NULL, address TEXT NOT NULL, bytes BLOB NOT NULL) STRICT;
    CREATE INDEX lines_by_time ON lines (time_utc_ms);
    CREATE TABLE keys (key_hash TEXT PRIMARY KEY CHECK (length(key_hash) = 64), user_name TEXT NOT NULL,
                       shown_name TEXT NOT NULL, last_seen_utc_ms INTEGER NOT NULL) STRICT, WITHOUT ROWID;
    INSERT INTO lines (time_utc_ms, poster, slot, address, bytes) VALUES (1, 'Ann', 3, '10.0.0.7', CAST('first' AS BLOB));
    INSERT INTO lines (time_utc_ms, poster, slot, address, bytes) VALUES (2, 'Ann', 3, '10.0.0.7', CAST('second' AS BLOB));
    PRAGMA user_version = 1;
)sql";

}  // namespace

TEST_F(StoreTest, AFileOfTheFirstSchemaIsRewrittenOnceToGiveSpaceBackAndKeepsItsLines) {
    Sql(File(), kFirstSchema);
    ASSERT_EQ(PragmaValue(File(), "PRAGMA auto_vacuum"), "0");
    std::vector<std::string> notices;
    const auto noticed = [&](const std::string& line) { notices.push_back(line); };
    {
        Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir_.string(), noticed);
        ASSERT_TRUE(store) << store.Error();
        EXPECT_EQ(Read((*store)->RecentLines(10)),
                  (std::vector<StoredLine>{Numbered(Line(1, "first"), 1), Numbered(Line(2, "second"), 2)}));
    }
    EXPECT_EQ(PragmaValue(File(), "PRAGMA auto_vacuum"), "2") << "incremental";
    ASSERT_EQ(notices.size(), 2u) << testing::PrintToString(notices);
    EXPECT_NE(notices[0].find("rewritten once"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("rewritten in "), std::string::npos) << notices[1];
    notices.clear();
    EXPECT_TRUE(TranscriptStore::Open(dir_.string(), noticed));
    EXPECT_TRUE(notices.empty()) << "only once: " << testing::PrintToString(notices);
}

// Lines past the size bound go oldest first, a step at a time, and the file shrinks with them;
// pruning by age gives its pages back too.
// Commits that fill the log with more than the checkpoint thread waits for, and then nothing: the
// thread copies the log back into the file by itself, with no call of the store's.
TEST_F(StoreTest, TheLogIsCopiedBackIntoTheFileOffTheStoresThread) {
    auto store = Open();
    ASSERT_TRUE(store);
    store->IndexWords(false);
    constexpr int kCommits = WalCheckpointer::kThreadPages / 2 + 100;  // each line takes two pages
    for (int i = 0; i < kCommits; ++i) {
        store->AddLine(Line(1000 + i, std::to_string(i) + std::string(5000, 'x')));
        ASSERT_TRUE(store->Commit()) << i;
    }
    EXPECT_TRUE(Eventually([&] { return FileSize(File()) > int64_t(kCommits) * 5000; }))
        << "the file holds " << FileSize(File()) << " bytes";
    EXPECT_TRUE(Read(store->RecentLines(1)).front().bytes.starts_with(std::to_string(kCommits - 1) + "x"));
}

TEST_F(StoreTest, PruningToSizeRemovesTheOldestFirstAndTheFileShrinks) {
    auto store = Open();
    ASSERT_TRUE(store);
    constexpr int kLines = 3000;
    for (int i = 0; i < kLines; ++i) store->AddLine(Line(1000 + i, std::to_string(i) + std::string(1000, 'x')));
    ASSERT_TRUE(store->Commit());
    const int64_t full = Read(store->UsedBytes());
    ASSERT_GT(full, 3 << 20);

    constexpr int64_t kBound = 1 << 20;
    int steps = 0;
    // Steps of 100 lines: each line takes about 3 KB with its words in the search index, so a
    // step of 500 would take more than the bound at once.
    for (int removed = -1; removed != 0 && steps < 100; ++steps) {
        removed = Read(store->PruneToSize(kBound, 100));
        EXPECT_LE(removed, 100);
    }
    EXPECT_GT(steps, 2) << "in steps";
    EXPECT_LE(Read(store->UsedBytes()), kBound);
    const std::vector<StoredLine> left = Read(store->RecentLines(kLines));
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(left.back().bytes.starts_with(std::to_string(kLines - 1) + "x")) << "the newest stays";
    EXPECT_EQ(left.front().bytes.substr(0, left.front().bytes.find('x')), std::to_string(kLines - int(left.size())))
        << "the oldest went first, and nothing between";
    Checkpoint(File());
    EXPECT_LE(FileSize(File()), kBound + (256 << 10)) << "the freed pages went back to the file system";

    // By age: every line older than the newest goes, and the file shrinks again.
    const int64_t before = FileSize(File());
    while (Read(store->PruneStep(1000 + kLines - 1, 500)) > 0) {}
    Checkpoint(File());
    EXPECT_EQ(Read(store->RecentLines(kLines)).size(), 1u);
    EXPECT_LT(FileSize(File()), before / 4);
}

// The file names people and their addresses: its owner's alone, whatever the umask, and an older
// file readable by others loses those rights.
TEST_F(StoreTest, TheFileAndItsJournalsAreTheOwnersAloneWhateverTheUmask) {
    struct Row {
        const char* name;
        mode_t umask;
        bool olderFileReadableByAll;
    };
    for (const Row& row : {Row{"umask 022", 022, false}, Row{"umask 000", 0, false},
                           Row{"an older file, 0644", 022, true}}) {
        const fs::path caseDir = dir_ / row.name;
        fs::create_directories(caseDir);
        if (row.olderFileReadableByAll) {
            Sql(caseDir / TranscriptStore::kFileName, kFirstSchema);
            fs::permissions(caseDir / TranscriptStore::kFileName, fs::perms(0644));
        }
        const mode_t saved = ::umask(row.umask);
        {
            auto store = Open(caseDir);
            ASSERT_TRUE(store) << row.name;
            store->AddLine(Line(1, "private"));
            ASSERT_TRUE(store->Commit()) << row.name;
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const fs::path file = caseDir / (std::string(TranscriptStore::kFileName) + suffix);
                ASSERT_TRUE(fs::exists(file)) << row.name << ": " << file;
                EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
                    << row.name << ": " << file;
            }
        }
        ::umask(saved);
    }
}
