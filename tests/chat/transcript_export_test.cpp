// The transcript out: each format's line for values that could break it (markup, quotes,
// controls, characters past the BMP, bytes that are not UTF-8), the parts of a line read back from
// the bytes of a file of the first schema, and the export of a real file: its range, its order, a
// file it must not touch or cannot read.
#include "chat/transcript_export.h"
#include "chat/transcript_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Leaves out the members after the text, so a post made here carries no private sender or
// addressee. The stored bytes are the plain word "bytes", which is no room line, so what a row
// expects must come from the action, addressee and text passed in.
StoredLine Post(int64_t time, std::string poster, std::string action, std::string addressee, std::string text) {
    return {time, std::move(poster), 4, "192.168.1.20", "bytes", 0, std::move(action), std::move(addressee),
            std::move(text)};
}

// Control characters are treated differently by format. JSON escapes them, tab included, while
// plain text keeps a tab and turns the others into visible hex: a CR LF in a post comes out as the
// eight characters \x0D\x0A, so what follows stays on the same line.
TEST(ExportedLine, EachFormatKeepsEveryValueIntactAndHarmless) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        StoredLine line;
        ExportFormat format;
        std::string expected;
    };
    // The 123 milliseconds are there to tell the two time forms apart: JSON keeps them as .123Z,
    // while text and HTML end at the whole second.
    const int64_t t = 1798886400123;  // 2027-01-02T10:40:00.123Z
    // The s suffix makes a string with its full length, so "a\0b"s holds three characters where a
    // plain literal would end at the NUL. JSON writes a character past the BMP as a surrogate
    // pair: F0 9F 98 80 is U+1F600, less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d
    // and lower ten bits 0x200 give de00.
    const Row rows[] = {
        {"json of a post", Post(t, "Zo\xc3\xab Ray", "says", "all", "hi"), ExportFormat::Jsonl,
         R"({"time":"2027-01-02T10:40:00.123Z","name":"Zo\u00eb Ray","action":"says","addressee":"all",)"
         R"("text":"hi","address":"192.168.1.20"})" "\n"},
        {"json of quotes, backslashes and markup", Post(t, "A", "says", "all", R"(<b>"x"\</b>)"),
         ExportFormat::Jsonl, R"("text":"<b>\"x\"\\</b>")"},
        {"json of controls", Post(t, "A", "says", "all", "a\tb\nc\rd\x01\x1f\x7f\b\f"s), ExportFormat::Jsonl,
         R"("text":"a\tb\nc\rd\u0001\u001f\u007f\b\f")"},
        {"json of NUL", Post(t, "A", "says", "all", "a\0b"s), ExportFormat::Jsonl, R"("text":"a\u0000b")"},
        {"json past the BMP, and line separators", Post(t, "A", "says", "all", "\xf0\x9f\x98\x80\xe2\x80\xa8"),
         ExportFormat::Jsonl, R"("text":"\ud83d\ude00\u2028")"},
        {"json of bytes that are not UTF-8", Post(t, "A\xff", "says", "all", "\xc3("), ExportFormat::Jsonl,
         R"("name":"A\ufffd")"},
        {"json of the room's own line", {t, "Ann", 0, "10.0.0.1", "b", 1, "leaves the room", {}, {}},
         ExportFormat::Jsonl, R"("action":"leaves the room","addressee":null,"text":null,)"},
        {"text of a post", Post(t, "Zo\xc3\xab Ray", "asks", "Ann Lee", "ok?"), ExportFormat::Text,
         "(2027-01-02 10:40:00 UTC) Zo\xc3\xab Ray asks Ann Lee : ok?\n"},
        {"text of controls, which cannot start a line", Post(t, "A\nB", "says", "all", "x\r\n(forged) y\x1b[2J\tz"),
         ExportFormat::Text, "(2027-01-02 10:40:00 UTC) A\\x0AB says all : x\\x0D\\x0A(forged) y\\x1B[2J\tz\n"},
        {"text of the room's own line", {t, "Ann", 0, "", "b", 1, "leaves the room", {}, {}}, ExportFormat::Text,
         "(2027-01-02 10:40:00 UTC) Ann leaves the room\n"},
        {"html of markup", Post(t, "<i>A</i>", "says", "all", "<script>x()</script> & 'q'"), ExportFormat::Html,
         "<div class=line><span class=time>(2027-01-02 10:40:00 UTC)</span> <span class=name>&lt;i&gt;A&lt;/i&gt;"
         "</span> says all : &lt;script&gt;x()&lt;/script&gt; &amp; &#39;q&#39;</div>\n"},
    };
    for (const Row& row : rows) {
        const std::string line = ExportedLine(row.line, row.format);
        // A JSON row whose expected text starts with a brace is compared whole; other JSON rows
        // give just the fragment under test, which may stand anywhere in the line. The expected
        // text must not be empty, since front() needs a first character.
        if (row.format == ExportFormat::Jsonl && row.expected.front() != '{') {
            EXPECT_NE(line.find(row.expected), std::string::npos) << row.name << ": " << line;
        } else {
            EXPECT_EQ(line, row.expected) << row.name;
        }
        // The first newline found is also the last byte, so no raw newline from a name or text has
        // split the line in two.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << row.name << ": one line";
        if (row.format != ExportFormat::Jsonl) continue;
        // Unsigned, because a plain char may be negative for bytes from 0x80 up. The closing
        // newline is cut off first, as it lies below 0x20 and would fail the check.
        for (const unsigned char c : line.substr(0, line.size() - 1)) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << row.name << ": byte " << int(c) << " in " << line;
        }
    }
}

TEST(TakePartsFromBytes, ReadsTheLineAsTheRoomWroteIt) {
    struct Row {
        const char* name;
        std::string poster;
        std::string bytes;
        // An absent part and an empty one differ: a leave has no addressee or text at all, while
        // an entry has the " : " with nothing after it, so its text is an empty string.
        std::optional<std::string> action, addressee, text;
    };
    // The text starts after the first " : ", so "a : b" stays whole. Entities are decoded once:
    // "&amp;lt;" becomes "&lt;" and not "<". When the name in the bytes is not the poster's,
    // action and addressee come back empty and the whole visible line, time included and tags
    // dropped, becomes the text.
    const Row rows[] = {
        {"a post", "Ann", "<br></a>(12:00:01) Ann says all : hi there<br>\r\n\r\n", "says", "all", "hi there"},
        {"names with blanks and escapes", "Zo\xc3\xab <Ray>",
         "<br></a>(12:00:01) Zo\xc3\xab &lt;Ray&gt; asks Ann &amp; Lee : a : b &#39;&quot;&amp;lt;<br>\r\n\r\n", "asks",
         "Ann & Lee", "a : b '\"&lt;"},
        {"an entry", "Ann", "<br></a>(12:00:01) Ann enters the room : <br>\r\n\r\n", "enters", "the room", ""},
        {"nothing but the time", "", "<br></a>(12:00:01)   : <br>\r\n\r\n", "", "", ""},
        {"a leave", "Ann", "<br></a>(12:00:01) Ann leaves the room<br>\r\n\r\n", "leaves the room", std::nullopt,
         std::nullopt},
        {"another poster's bytes", "Bob", "<br></a>(12:00:01) Ann says all : <b>hi</b><br>", "", "",
         "(12:00:01) Ann says all : hi"},
    };
    for (const Row& row : rows) {
        // The three parts start out empty, so whatever the checks find in them was put there by
        // the call, from the poster and the bytes.
        StoredLine line{1, row.poster, 1, "", row.bytes, 1, {}, {}, {}};
        TakePartsFromBytes(line);
        EXPECT_EQ(line.action, row.action) << row.name;
        EXPECT_EQ(line.addressee, row.addressee) << row.name;
        EXPECT_EQ(line.text, row.text) << row.name;
    }
}

class ExportTest : public testing::Test {
protected:
    // mkdtemp writes the unique name over the X characters in place, so it needs a writable
    // buffer, and the string holds the real path afterwards.
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "transcript_export_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure here instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Opening creates the file if there is none, so a test can build one from nothing. The
    // connection is closed again before the export opens the file.
    void Sql(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / TranscriptStore::kFileName).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // The export's output, or the failure's reason after "failed: ".
    std::string Export(ExportFormat format, LineRange range = {}) {
        std::string out;
        const Result<int64_t> lines = ExportTranscript(dir_.string(), format, range, [&](std::string_view piece) {
            out += piece;
            return true;
        });
        // Pieces received before a failure are dropped, so partial output is never mistaken for a
        // result.
        return lines ? out : "failed: " + lines.Error();
    }

    fs::path dir_;
};

TEST_F(ExportTest, GivesTheLinesWithinTheRangeInTheOrderTheyWereAdded) {
    {
        Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir_.string());
        ASSERT_TRUE(store) << store.Error();
        // The third line is older than the second, so order by time and order of adding give
        // different results.
        for (const auto& [time, text] : std::vector<std::pair<int64_t, std::string>>{
                 {1000, "one"}, {3000, "three"}, {2000, "two, the clock stepped back"}, {4000, "four"}})
            (*store)->AddLine(Post(time, "Ann", "says", "all", text));
        ASSERT_TRUE((*store)->Commit());
    }
    const auto texts = [&](LineRange range) {
        std::vector<std::string> seen;
        const Result<int64_t> read = ReadTranscript(dir_.string(), range, [&](const StoredLine& line) {
            seen.push_back(line.text.value_or("?"));
            return true;
        });
        EXPECT_TRUE(read) << read.Error();
        // The count returned must equal the number of lines handed to the callback.
        EXPECT_EQ(read ? size_t(*read) : 0, seen.size());
        return seen;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(texts({}), (V{"one", "three", "two, the clock stepped back", "four"}));
    // The range picks lines by time but does not sort them: "three" at 3000 still comes before the
    // line at 2000.
    EXPECT_EQ(texts({2000, std::nullopt}), (V{"three", "two, the clock stepped back", "four"}));
    EXPECT_EQ(texts({std::nullopt, 3000}), (V{"one", "two, the clock stepped back"}));
    // The start is included and the end is not: of the lines at 2000 and 3000, just the first is
    // given.
    EXPECT_EQ(texts({2000, 3000}), (V{"two, the clock stepped back"}));
    // A range that matches nothing is a successful read of no lines.
    EXPECT_EQ(texts({5000, std::nullopt}), V{});

    const std::string page = Export(ExportFormat::Html, {4000, std::nullopt});
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page;
    EXPECT_TRUE(page.ends_with("says all : four</div>\n</main>\n</body>\n</html>\n")) << page;
}

TEST_F(ExportTest, AFileOfTheFirstSchemaIsReadAsItIsAndNotMigrated) {
    // This table has no columns for action, addressee or text, so the export has to take them from
    // the bytes. The time shown comes from time_utc_ms, 10:40:00, and not from the 12:00:01 in the
    // bytes. WAL mode is recorded in the file, so the export meets it too.
    Sql(R"sql(
        CREATE TABLE lines (id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, poster TEXT NOT NULL,
                            slot INTEGER NOT NULL, address TEXT NOT NULL, bytes BLOB NOT NULL) STRICT;
        INSERT INTO lines (time_utc_ms, poster, slot, address, bytes)
            VALUES (1798886400000, 'Ann', 3, '10.0.0.7',
                    CAST('<br></a>(12:00:01) Ann says Bob : &lt;hi&gt;<br>' || char(13, 10, 13, 10) AS BLOB));
        PRAGMA journal_mode = WAL;
        PRAGMA user_version = 1;
    )sql");
    EXPECT_EQ(Export(ExportFormat::Text), "(2027-01-02 10:40:00 UTC) Ann says Bob : <hi>\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / TranscriptStore::kFileName).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), 1);
    // The statement must be finalized first, or sqlite3_close refuses with SQLITE_BUSY and leaves
    // the connection open.
    sqlite3_finalize(version);
    sqlite3_close(db);
}

TEST_F(ExportTest, WhatCannotBeReadOrWrittenOutFailsWithItsReason) {
    EXPECT_NE(Export(ExportFormat::Text).find("failed: cannot read " + (dir_ / "room.sqlite3").string() +
                                              ": there is no such file"),
              std::string::npos);
    // This has to come before the first call of Sql, which creates the file itself.
    EXPECT_FALSE(fs::exists(dir_ / "room.sqlite3")) << "a missing file is not created";
    Sql("CREATE TABLE other (x)");
    EXPECT_NE(Export(ExportFormat::Text).find("holds no room's transcript"), std::string::npos);
    // The foreign table is still there, so this also shows that a too new schema is reported ahead
    // of a missing transcript.
    Sql("PRAGMA user_version = 99");
    EXPECT_NE(Export(ExportFormat::Text).find("written by a later framechat (schema 99"), std::string::npos);
    // Back to version 0 with no tables, the file is one that the store's Open accepts and sets up.
    Sql("PRAGMA user_version = 0; DROP TABLE other");
    ASSERT_TRUE(TranscriptStore::Open(dir_.string()));
    // The transcript has no lines, yet the page's own frame still goes to the callback, whose
    // false must end the export as a failure and not as a count of zero.
    const Result<int64_t> refused =
        ExportTranscript(dir_.string(), ExportFormat::Html, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.Error().find("cannot write the transcript out"), std::string::npos) << refused.Error();
}

}  // namespace
