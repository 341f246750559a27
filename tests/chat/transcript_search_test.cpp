// The transcript's history and search against a real file: what a search for a word finds in
// every script, that matched words are marked where the line shows them, that a line pruned is
// gone from the index, and that a file of the first schema is migrated and indexed once.
#include "chat/search_query.h"
#include "chat/transcript_store.h"
#include "chat/transcript_reader.h"
#include "chat/word_tokenizer.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

class SearchTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "transcript_search_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::unique_ptr<TranscriptStore> Open() {
        Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir_.string());
        EXPECT_TRUE(store) << store.Error();
        return store ? std::move(*store) : nullptr;
    }
    // Stores each text as a posted line of `poster`, at times 1000, 2000, ...
    void Post(TranscriptStore& store, const std::vector<std::string>& texts, const std::string& poster = "Ann") {
        for (const std::string& text : texts) {
            StoredLine line;
            line.timeUtcMs = 1000 * int64_t(++posted_);
            line.poster = poster;
            line.slot = 3;
            line.address = "10.0.0.7";
            line.bytes = "<br></a>(12:00:0" + std::to_string(posted_ % 10) + ") " + poster + " says the room : " + text +
                         "<br>\r\n\r\n";
            store.AddLine(std::move(line));
        }
        const Result<void> committed = store.Commit();
        ASSERT_TRUE(committed) << committed.Error();
    }
    // The numbers of the lines that the reader's text finds, newest first.
    static std::vector<int64_t> Found(TranscriptStore& store, const std::string& text, int64_t before = INT64_MAX,
                                      const std::string& reader = "") {
        const Result<FoundLines> found = store.Search(SearchQuery(text), before, 50, reader);
        EXPECT_TRUE(found) << text << ": " << found.Error();
        std::vector<int64_t> numbers;
        for (const FoundLine& line : found ? found->lines : std::vector<FoundLine>()) numbers.push_back(line.number);
        EXPECT_FALSE(found && found->cutShort) << text;
        return numbers;
    }
    static int64_t IndexRows(const fs::path& file) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_TRUE(RegisterWordTokenizer(db));
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM line_words", -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        const int64_t rows = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }
    fs::path File() const { return dir_ / TranscriptStore::kFileName; }

    fs::path dir_;
    int posted_ = 0;
};

using Numbers = std::vector<int64_t>;

TEST_F(SearchTest, AWordIsFoundInEveryScriptWhateverItsCaseWidthOrAccents) {
    auto store = Open();
    ASSERT_TRUE(store);
    Post(*store, {
                     "Le café est fermé à Noël",              // 1
                     "cafe au lait, naive question",          // 2
                     "Привет, мир! Ёлка и йогурт",            // 3
                     "Καλημέρα σε όλους στην Αθήνα",          // 4
                     "東京タワーに行きました",                // 5
                     "我们明天在北京见面",                    // 6
                     "ＦＵＬＬ width and e-mail at 10:30",     // 7
                     "meeting at noon; the meetings go on",   // 8
                     "x &lt; y &amp;&amp; &quot;quoted&quot; &#39;text&#39;",  // 9, as the room escapes it
                     "See you at 12 then",                    // 10
                 });
    struct Row {
        const char* what;
        std::string query;
        Numbers found;
    };
    const std::vector<Row> rows = {
        {"Latin without its accents", "cafe", {2, 1}},
        {"Latin with accents finds the plain word", "CAFÉ NAÏVE", {2}},
        {"Latin, every word must be in the line", "noel ferme", {1}},
        {"Cyrillic in any case", "ПРИВЕТ мир", {3}},
        {"Cyrillic й is a letter of its own", "иогурт", {}},
        {"Greek without its accents", "καλημερα αθηνα", {4}},
        {"Greek with other accents", "ΚΑΛΗΜΈΡΑ", {4}},
        {"Japanese: a word inside a run of kana and Han", "東京", {5}},
        {"Japanese: katakana inside the run", "タワー", {5}},
        {"Chinese: two characters side by side", "北京", {6}},
        {"Chinese: the same characters apart are no phrase", "京北", {}},
        {"full-width letters", "full", {7}},
        {"a word with FTS5's operators in it", "e-mail", {7}},
        {"a time of day as words", "10:30", {7}},
        {"a phrase", "\"at noon\"", {8}},
        {"the same words as no phrase", "noon at", {8}},
        {"a phrase whose words stand apart", "\"noon meeting\"", {}},
        {"a star makes no prefix", "meet*", {}},
        {"a whole word is no prefix", "meet", {}},
        {"a word that was never said", "zebra", {}},
        {"FTS5 syntax is taken as words", "AND OR NOT ( NEAR \"", {}},
        {"column filters are words", "words:cafe", {}},
        {"an unclosed quote runs to the end", "\"at noon", {8}},
        {"escaped markup is found as its characters", "quoted text", {9}},
        {"the time a line was posted is not its words", "12", {10}},
        {"nothing but blanks and marks", "  \" \" !!! ", {}},
        // FTS5 would stop reading at a NUL, inside a string it had not closed.
        {"a NUL is a blank", std::string("noel\0ferme\0", 11), {1}},
        {"a NUL in a phrase is a blank", std::string("\"at\0noon\"", 9), {8}},
        {"the poster's name", "ann", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Row& row : rows) EXPECT_EQ(Found(*store, row.query), row.found) << row.what << ": " << row.query;
}

TEST_F(SearchTest, ResultsComeNewestFirstAPageAtATimeWithTheMatchedWordsMarked) {
    auto store = Open();
    ASSERT_TRUE(store);
    std::vector<std::string> texts;
    for (int i = 1; i <= 120; ++i) texts.push_back(i % 2 ? "odd hello " + std::to_string(i) : "even");
    Post(*store, texts, "Zoë");
    const Result<FoundLines> searched = store->Search(SearchQuery("HELLO"), INT64_MAX, 50, "");
    ASSERT_TRUE(searched) << searched.Error();
    const std::vector<FoundLine>& page = searched->lines;
    ASSERT_EQ(page.size(), 50u);
    EXPECT_EQ(page.front().number, 119);
    EXPECT_EQ(page.back().number, 21);
    EXPECT_EQ(page.front().poster, "Zoë");
    EXPECT_EQ(page.front().timeUtcMs, 119000);
    EXPECT_EQ(page.front().marked, "Zoë says the room : odd \x01hello\x02 119");
    // The next page goes on below the last one shown.
    EXPECT_EQ(Found(*store, "hello", 21), (Numbers{19, 17, 15, 13, 11, 9, 7, 5, 3, 1}));

    Post(*store, {"Ünïcödé and ÜNICODE together"}, "Zoë");
    const Result<FoundLines> accented = store->Search(SearchQuery("unicode"), INT64_MAX, 50, "");
    ASSERT_TRUE(accented && accented->lines.size() == 1u);
    EXPECT_EQ(accented->lines.front().marked, "Zoë says the room : \x01Ünïcödé\x02 and \x01ÜNICODE\x02 together");
}

TEST_F(SearchTest, HistoryReadsPagesOfLinesBeforeAndFromANumber) {
    auto store = Open();
    ASSERT_TRUE(store);
    Post(*store, {"a", "b", "c", "d", "e"});
    const auto numbers = [](const Result<std::vector<NumberedLine>>& lines) {
        EXPECT_TRUE(lines) << lines.Error();
        Numbers out;
        for (const NumberedLine& line : lines ? *lines : std::vector<NumberedLine>()) out.push_back(line.number);
        return out;
    };
    EXPECT_EQ(numbers(store->LinesBefore(5, 2, "")), (Numbers{3, 4}));
    EXPECT_EQ(numbers(store->LinesBefore(2, 10, "")), (Numbers{1}));
    EXPECT_EQ(numbers(store->LinesBefore(1, 10, "")), Numbers{});
    EXPECT_EQ(numbers(store->LinesBefore(INT64_MAX, 2, "")), (Numbers{4, 5}));
    EXPECT_EQ(numbers(store->LinesFrom(2, 2, "")), (Numbers{2, 3}));
    EXPECT_EQ(numbers(store->LinesFrom(5, 10, "")), (Numbers{5}));
    EXPECT_EQ(numbers(store->LinesFrom(6, 10, "")), Numbers{});
    EXPECT_EQ(numbers(store->LinesFrom(-5, 0, "")), Numbers{});
    const Result<std::vector<NumberedLine>> one = store->LinesFrom(3, 1, "");
    ASSERT_TRUE(one && one->size() == 1u);
    EXPECT_EQ(one->front(), (NumberedLine{3, 3000, "Ann", "<br></a>(12:00:03) Ann says the room : c<br>\r\n\r\n"}));
}

TEST_F(SearchTest, APrunedOrDeletedLineIsGoneFromTheIndexToo) {
    {
        auto store = Open();
        ASSERT_TRUE(store);
        Post(*store, {"old words", "old words", "new words", "taken back", "kept words"});
        EXPECT_EQ(Found(*store, "old"), (Numbers{2, 1}));
        const Result<int> pruned = store->PruneStep(2500, 10);  // the lines at 1000 and 2000
        ASSERT_TRUE(pruned) << pruned.Error();
        EXPECT_EQ(*pruned, 2);
        EXPECT_EQ(Found(*store, "old"), Numbers{});
        store->DeleteLine(4);
        const Result<void> committed = store->Commit();
        ASSERT_TRUE(committed) << committed.Error();
        EXPECT_EQ(Found(*store, "taken"), Numbers{});
        EXPECT_EQ(Found(*store, "words"), (Numbers{5, 3}));
    }
    EXPECT_EQ(IndexRows(File()), 2);
}

// While commits come fast their lines' words wait, yet every search finds them, a deleted line
// takes its waiting words along, the store's close writes what waits, and a kill loses no word
// for good: opening the file as the kill left it indexes the lines whose words waited.
TEST_F(SearchTest, TheWordsOfFastCommitsWaitYetNoSearchOrKillMissesThem) {
    const fs::path killed = dir_ / "killed";
    {
        auto store = Open();
        ASSERT_TRUE(store);
        Post(*store, {"first words"});  // 1: long after any words went in, so its own go in
        EXPECT_FALSE(store->WordsWaiting());
        store->WordsWait(std::chrono::hours(1));  // from now on the commits come fast
        Post(*store, {"fast words", "fast words"});  // 2, 3
        EXPECT_TRUE(store->WordsWaiting());
        EXPECT_EQ(IndexRows(File()), 1);
        fs::create_directory(killed);
        for (const char* suffix : {"", "-wal"})
            fs::copy_file(File().string() + suffix, (killed / TranscriptStore::kFileName).string() + suffix);
        EXPECT_EQ(Found(*store, "fast"), (Numbers{3, 2}));
        EXPECT_FALSE(store->WordsWaiting());
        Post(*store, {"taken back"});  // 4
        store->DeleteLine(4);
        ASSERT_TRUE(store->Commit());
        EXPECT_EQ(Found(*store, "taken"), Numbers{});
        Post(*store, {"last words"});  // 5
        EXPECT_TRUE(store->WordsWaiting());
    }
    EXPECT_EQ(IndexRows(File()), 4);
    Result<std::unique_ptr<TranscriptStore>> reopened = TranscriptStore::Open(killed.string());
    ASSERT_TRUE(reopened) << reopened.Error();
    EXPECT_EQ((*reopened)->IndexedAtOpen(), 2);
    EXPECT_EQ(Found(**reopened, "words"), (Numbers{3, 2, 1}));
}

// A file that the first schema wrote, with lines but no index: opening it adds the index and the
// words of every line, once; lines stored from then on are indexed as they are stored.
TEST_F(SearchTest, AFileOfTheFirstSchemaIsMigratedAndIndexedOnce) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        const char* v1 = R"sql(
            CREATE TABLE lines (id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, poster TEXT NOT NULL,
                                slot INTEGER NOT NULL, address TEXT NOT NULL, bytes BLOB NOT NULL) STRICT;
            CREATE INDEX lines_by_time ON lines (time_utc_ms);
            CREATE TABLE keys (key_hash TEXT PRIMARY KEY CHECK (length(key_hash) = 64), user_name TEXT NOT NULL,
                               shown_name TEXT NOT NULL, last_seen_utc_ms INTEGER NOT NULL) STRICT, WITHOUT ROWID;
            PRAGMA user_version = 1;
            INSERT INTO lines (time_utc_ms, poster, slot, address, bytes) VALUES
                (1, 'Ann', 1, 'a', CAST('<br></a>(09:00:00) Ann says the room : before the upgrade<br>' AS BLOB)),
                (2, 'Bob', 2, 'b', CAST('<br></a>(09:00:01) Bob says Ann : Grüße<br>' AS BLOB));
        )sql";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    {
        auto store = Open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->IndexedAtOpen(), 2);
        EXPECT_EQ(Found(*store, "upgrade"), Numbers{1});
        for (const char* spelling : {"grüße", "GRÜSSE", "grusse"})
            EXPECT_EQ(Found(*store, spelling), Numbers{2}) << spelling << ": ß folds to ss";
        posted_ = 2;
        Post(*store, {"after the upgrade"});
    }
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->IndexedAtOpen(), 0) << "indexed once";
    EXPECT_EQ(Found(*store, "upgrade"), (Numbers{3, 1}));
    EXPECT_EQ(IndexRows(File()), 3);
}

TEST(SearchQueryTest, WordsBecomeQuotedStringsAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"hello world", R"("hello" "world")"},
        {"  \"two words\"  three ", R"("two words" "three")"},
        {"meet* *", R"("meet*" "*")"},
        {"a\"b", R"("a" "b")"},
        {"\"unclosed phrase", R"("unclosed phrase")"},
        {"x OR y", R"("x" "OR" "y")"},
        {"", ""},
        {"\"\" \"  \"", ""},
    };
    for (const auto& [text, query] : rows) EXPECT_EQ(SearchQuery(text), query) << text;
}

}  // namespace

namespace {

// A whisper is kept with its two parties, for their own replays after a restart. History pages
// and search give it to those two alone, by their keys' hashes, before and after the file is
// opened again; no one else's page shows it or a gap where it was, and no export holds it.
TEST_F(SearchTest, AWhisperIsReadByItsTwoPartiesAloneAndInNoExport) {
    const std::string ann(64, 'a'), bob(64, 'b'), cy(64, 'c');
    const auto whisper = [](int64_t at, const std::string& from, const std::string& to, const std::string& toHash,
                            const std::string& fromHash) {
        return StoredLine{at, from, 3, "10.0.0.7",
                          "<br></a><span class=\"private\">(12:00:02) " + from + " privately whispers " + to +
                              " : secret hello</span><br>\r\n\r\n",
                          0, "whispers", to, "secret hello", fromHash, toHash};
    };
    {
        std::unique_ptr<TranscriptStore> store = Open();
        ASSERT_TRUE(store);
        Post(*store, {"public hello"});                          // 1
        store->AddLine(whisper(2000, "Ann", "Bob", bob, ann));   // 2
        store->AddLine(whisper(2500, "Cy", "Dee", "-", cy));     // 3: to someone without a key
        ASSERT_TRUE(store->Commit());
        Post(*store, {"public bye"});                            // 4
    }
    std::unique_ptr<TranscriptStore> store = Open();
    ASSERT_TRUE(store);
    const Result<std::vector<StoredLine>> recent = store->RecentLines(10);
    ASSERT_TRUE(recent) << recent.Error();
    ASSERT_EQ(recent->size(), 4u);
    EXPECT_EQ((*recent)[1].privateFrom, ann);
    EXPECT_EQ((*recent)[1].privateTo, bob);
    EXPECT_FALSE((*recent)[0].privateTo);
    struct Row {
        const char* who;
        std::string reader;
        Numbers lines;  // on every page
        Numbers secret; // found by a search for "secret"
    };
    const std::vector<Row> rows = {
        {"the sender", ann, {1, 2, 4}, {2}},
        {"the addressee", bob, {1, 2, 4}, {2}},
        {"a sender whose addressee has no key", cy, {1, 3, 4}, {3}},
        {"a third person", std::string(64, 'd'), {1, 4}, {}},
        {"no key at all", "", {1, 4}, {}},
        {"the stand-in for a party without a key", "-", {1, 4}, {}},
        {"a sender's hash in capitals", std::string(64, 'A'), {1, 4}, {}},
        {"a hash with SQL in it", "x' OR 1=1 --", {1, 4}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        for (const auto& page : {store->LinesBefore(INT64_MAX, 50, row.reader), store->LinesFrom(0, 50, row.reader)}) {
            ASSERT_TRUE(page) << page.Error();
            Numbers numbers;
            for (const NumberedLine& line : *page) numbers.push_back(line.number);
            EXPECT_EQ(numbers, row.lines);
        }
        // A page of two lines is two lines the reader may read, wherever it starts.
        const Result<std::vector<NumberedLine>> two = store->LinesBefore(5, 2, row.reader);
        ASSERT_TRUE(two) << two.Error();
        EXPECT_EQ(two->size(), 2u);
        EXPECT_EQ(Found(*store, "secret", INT64_MAX, row.reader), row.secret);
        EXPECT_EQ(Found(*store, "hello", INT64_MAX, row.reader).size(), 1 + row.secret.size());
    }
    const Result<FoundLines> marked = store->Search(SearchQuery("secret"), INT64_MAX, 50, bob);
    ASSERT_TRUE(marked && marked->lines.size() == 1u);
    EXPECT_TRUE(marked->lines.front().whisper);
    EXPECT_EQ(marked->lines.front().marked, "Ann privately whispers Bob : \x01secret\x02 hello");
    store.reset();
    std::vector<int64_t> exported;
    const Result<int64_t> read = ReadTranscript(dir_.string(), {}, [&](const StoredLine& line) {
        exported.push_back(line.number);
        return true;
    });
    ASSERT_TRUE(read) << read.Error();
    EXPECT_EQ(exported, (std::vector<int64_t>{1, 4}));
}

// A file of the build before, which kept whispers out of the index: opening it indexes them once,
// for their parties' searches, and nothing twice.
TEST_F(SearchTest, TheWhispersOfAnOlderFileAreIndexedOnceForTheirParties) {
    const std::string ann(64, 'a'), bob(64, 'b');
    {
        std::unique_ptr<TranscriptStore> store = Open();
        ASSERT_TRUE(store);
        Post(*store, {"public hello", "public again"});
    }
    {
        // As that build left it: a whisper between indexed lines, with no words of its own.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        ASSERT_TRUE(RegisterWordTokenizer(db));
        const std::string sql =
            "DELETE FROM line_words WHERE rowid = 2;"
            "UPDATE lines SET private_from = '" + ann + "', private_to = '" + bob + "', "
            "bytes = CAST('<br></a><span class=\"private\">(12:00:02) Ann privately whispers Bob : old secret</span><br>' AS BLOB) "
            "WHERE id = 2;"
            "PRAGMA user_version = 6;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        std::unique_ptr<TranscriptStore> store = Open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->IndexedAtOpen(), open == 0 ? 1 : 0);
        EXPECT_EQ(Found(*store, "secret", INT64_MAX, bob), Numbers{2});
        EXPECT_EQ(Found(*store, "secret", INT64_MAX, ann), Numbers{2});
        EXPECT_EQ(Found(*store, "secret"), Numbers{});
        EXPECT_EQ(Found(*store, "public"), (Numbers{1}));
    }
    EXPECT_EQ(IndexRows(File()), 2);
}

// Damages the index's own tables of the file through a connection of the test's own, as a fault
// of the disk or of SQLite might.
void DamageIndex(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(RegisterWordTokenizer(db));
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// FTS5's own check of the index against the lines' words, then SQLite's of the whole file, through
// a connection of its own: "ok", or what is wrong.
std::string IndexCheck(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "cannot open";
    (void)RegisterWordTokenizer(db);
    const int rc =
        sqlite3_exec(db, "INSERT INTO line_words (line_words, rank) VALUES ('integrity-check', 1)", nullptr, nullptr, nullptr);
    std::string why = rc == SQLITE_OK ? "ok" : sqlite3_errmsg(db);
    const auto collect = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
    };
    std::string fileCheck;
    if (why == "ok" && sqlite3_exec(db, "PRAGMA integrity_check", collect, &fileCheck, nullptr) == SQLITE_OK)
        why = fileCheck;
    sqlite3_close(db);
    return why;
}

// A broken index never keeps a line from the file, whichever of the store's work finds it broken:
// the lines are stored, deleted and pruned without it, the store says why once, search waits, and
// a rebuild of small steps gives back an index that holds every line there is, and nothing else.
TEST_F(SearchTest, ABrokenIndexKeepsNoLineFromTheFileAndIsRebuiltInSmallSteps) {
    enum class FoundBy { Commit, Search, Prune };
    struct Row {
        const char* what;
        const char* damage;
        FoundBy foundBy;
    };
    const std::vector<Row> rows = {
        {"its structure record overwritten", "UPDATE line_words_data SET block = x'ffffffffff' WHERE id = 10",
         FoundBy::Commit},
        {"its segments overwritten", "UPDATE line_words_data SET block = randomblob(length(block)) WHERE id > 10",
         FoundBy::Search},
        {"its segments gone", "DELETE FROM line_words_data WHERE id > 10", FoundBy::Search},
        {"its segments zeroed", "UPDATE line_words_data SET block = zeroblob(length(block)) WHERE id > 10",
         FoundBy::Prune},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        posted_ = 0;
        std::unique_ptr<TranscriptStore> store = Open();
        ASSERT_TRUE(store);
        for (int i = 0; i < 6; ++i) Post(*store, {"word one", "word two", "word three", "word four", "word five"});
        // Every word in the index before the damage; the next commit writes words again.
        ASSERT_TRUE(store->IndexWaitingWords());
        DamageIndex(File(), row.damage);
        std::this_thread::sleep_for(TranscriptStore::kWordsWait);
        Post(*store, {"word after", "word after", "word after", "word after", "word after"});  // 31 to 35
        EXPECT_EQ(store->IndexRebuilding(), row.foundBy == FoundBy::Commit);
        const Result<FoundLines> searched = store->Search(SearchQuery("word"), INT64_MAX, 50, "");
        EXPECT_EQ(bool(searched), row.foundBy == FoundBy::Prune) << (searched ? "" : searched.Error());
        store->DeleteLine(33);
        ASSERT_TRUE(store->Commit());
        const Result<int> pruned = store->PruneStep(2500, 2);  // lines 1 and 2
        ASSERT_TRUE(pruned) << pruned.Error();
        EXPECT_EQ(*pruned, 2);
        ASSERT_TRUE(store->IndexRebuilding());
        const std::optional<std::string> why = store->TakeIndexFailure();
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("database disk image is malformed"), std::string::npos) << *why;
        EXPECT_FALSE(store->TakeIndexFailure()) << "said once";
        const Result<FoundLines> waiting = store->Search(SearchQuery("word"), INT64_MAX, 50, "");
        ASSERT_FALSE(waiting);
        EXPECT_NE(waiting.Error().find("is being rebuilt"), std::string::npos) << waiting.Error();

        // Every line is in the file; lines stored while the index is rebuilt are taken too.
        Numbers kept;
        for (int64_t n = 3; n <= 35; ++n)
            if (n != 33) kept.push_back(n);
        const Result<std::vector<NumberedLine>> lines = store->LinesFrom(0, 100, "");
        ASSERT_TRUE(lines) << lines.Error();
        EXPECT_EQ(lines->size(), kept.size());
        int steps = 0;
        for (; store->IndexRebuilding() && steps < 20; ++steps) {
            const Result<int> step = store->RebuildIndexStep(7);
            ASSERT_TRUE(step) << step.Error();
            EXPECT_LE(*step, 7);
            if (steps == 2) Post(*store, {"word meanwhile"});  // 36
        }
        kept.push_back(36);
        EXPECT_FALSE(store->IndexRebuilding()) << "rebuilt within " << steps << " steps";
        std::reverse(kept.begin(), kept.end());
        EXPECT_EQ(Found(*store, "word"), kept);
        EXPECT_EQ(IndexCheck(File()), "ok");
        Post(*store, {"word later"});  // indexed as it is stored again
        EXPECT_EQ(Found(*store, "later"), Numbers{37});
        store.reset();
        store = Open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->IndexedAtOpen(), 0);
        EXPECT_FALSE(store->IndexRebuilding());
    }
}

// An index found broken as the file opens (here with lines stored while indexing was off, to be
// indexed at the start) does not keep the file from opening: it is rebuilt.
TEST_F(SearchTest, AnIndexFoundBrokenAtTheStartIsRebuiltWithTheFileOpen) {
    {
        std::unique_ptr<TranscriptStore> store = Open();
        ASSERT_TRUE(store);
        Post(*store, {"word one"});
        store->IndexWords(false);
        Post(*store, {"word two", "word three"});
    }
    DamageIndex(File(), "UPDATE line_words_data SET block = x'ffffffffff' WHERE id = 10");
    std::unique_ptr<TranscriptStore> store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->IndexRebuilding());
    EXPECT_TRUE(store->TakeIndexFailure());
    Post(*store, {"word four"});
    for (int steps = 0; store->IndexRebuilding() && steps < 10; ++steps) ASSERT_TRUE(store->RebuildIndexStep(1000));
    EXPECT_EQ(Found(*store, "word"), (Numbers{4, 3, 2, 1}));
    EXPECT_EQ(IndexCheck(File()), "ok");
}

// Each prune step merges the index with a negative page count, so that pruned lines give their
// space back; SQLite 3.40 adds a level to the index at each, and one past 2,000 levels opens on no
// connection. The store rebuilds the index before that, so a new connection can always read it.
TEST_F(SearchTest, PruneStepsNeverLetTheIndexGrowTooDeepToOpen) {
    std::unique_ptr<TranscriptStore> store = Open();
    ASSERT_TRUE(store);
    int rebuilds = 0;
    constexpr int kSteps = 2100;
    for (int i = 0; i < kSteps; ++i) {
        Post(*store, {"word " + std::to_string(i)});
        Post(*store, {"more words"});
        const Result<int> pruned = store->PruneStep(int64_t(1000) * posted_, 1);
        ASSERT_TRUE(pruned) << i << ": " << pruned.Error();
        ASSERT_EQ(*pruned, 1);
        if (store->IndexRebuilding()) {
            ++rebuilds;
            const std::optional<std::string> why = store->TakeIndexFailure();
            ASSERT_TRUE(why);
            EXPECT_NE(why->find("levels deep"), std::string::npos) << *why;
            for (int steps = 0; store->IndexRebuilding() && steps < 50; ++steps) ASSERT_TRUE(store->RebuildIndexStep(500));
            ASSERT_FALSE(store->IndexRebuilding());
        }
        if (i % 500 == 499 || i == kSteps - 1) {
            ASSERT_EQ(IndexCheck(File()), "ok") << "after " << i + 1 << " steps";
        }
    }
    EXPECT_GE(rebuilds, 1);
    EXPECT_EQ(Found(*store, "2099").size(), 1u) << "the latest lines are found";
    EXPECT_EQ(Found(*store, "5"), Numbers{}) << "the pruned ones are not";
}

}  // namespace
