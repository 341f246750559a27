// The history and search pages seen from outside: which lines a page of history holds and where
// its links lead, with a transcript and with only the lines in memory; that only someone present
// reads either page; what a search finds and how it answers text it cannot search; and that each
// person's searches are limited.
#include "chat_fixture.h"
#include "text/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace chat;
namespace fs = std::filesystem;

// Small templates that show every placeholder, so a test sees exactly what the server filled in.
PageFiles HistoryPages() {
    PageFiles pages = fixture::Pages();
    // Field reads a value from "NAME=[" to the "]" that ends its line, so each bracketed
    // placeholder needs "]" and a line end after it. %LINES% stands outside brackets, for LinesOf
    // to read.
    pages.insert({"history.html", "note=[%NOTE%]\nearlier=[%EARLIER%]\nlater=[%LATER%]\n%LINES%"});
    pages.insert({"search.html", "q=[%QUERY%]\nmessage=[%MESSAGE%]\n%RESULTS%more=[%MORE%]\n"});
    return pages;
}

// The numbers of the lines a history page holds, in order, and of the line it marks.
std::vector<int64_t> LinesOf(const std::string& page, std::vector<int64_t>* marked = nullptr) {
    // Group 1 is set for a line carrying the "asked" class, and group 3 is the number that gets
    // read. The raw string needs its own delimiter because the pattern itself contains )".
    static const std::regex block(R"re(<div class="line( asked)?" id="line-(\d+)" data-line="(\d+)">)re");
    std::vector<int64_t> numbers;
    for (std::sregex_iterator it(page.begin(), page.end(), block), end; it != end; ++it) {
        numbers.push_back(std::stoll((*it)[3]));
        // Numbers are appended and `marked` is not cleared first, so a caller that checks several
        // pages passes a fresh vector for each.
        if (marked && (*it)[1].matched) marked->push_back(numbers.back());
    }
    return numbers;
}

// The reply to anyone who is not in the room, as the room words it.
const std::string kOnlyPeoplePresentPage =
    "<html><h1>Only for the people in the room</h1><p>Only the people in the room can read its history "
    "and search it. <a href=\"login.html\" target=\"_top\">Enter the room</a>";

// Both ends are included: Span(151, 250) gives 100 numbers. A `first` above `last` gives an empty
// vector.
std::vector<int64_t> Span(int64_t first, int64_t last) {
    std::vector<int64_t> numbers;
    for (int64_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// What stands between "NAME=[" and the "]" at the end of its line.
std::string Field(const std::string& page, const std::string& name) {
    const size_t at = page.find(name + "=[");
    // A missing field gives a text such as "<no later>" instead of an empty string, because
    // several checks expect an empty field and would otherwise pass on a page without it.
    if (at == std::string::npos) return "<no " + name + ">";
    const size_t start = at + name.size() + 2;
    // The value ends at "]" plus line end, so a "]" inside it does no harm. Without that ending,
    // find gives npos and substr takes the rest of the page, which then shows up in the failed
    // comparison.
    return page.substr(start, page.find("]\n", start) - start);
}

// A fixture lists this as a base before History. The folder then exists when History's constructor
// arguments are built, and it is removed only after the History part, with the room's own fixture,
// has been destroyed.
struct TempFolder {
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "framechat-history-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, at the same length, so `pattern`
        // is the finished path afterwards. If it fails, `path` stays empty and the destructor
        // removes nothing.
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempFolder() {
        // The overload with an error code keeps remove_all from throwing filesystem errors, and an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
};

// Ann is in the room and has said "line 1" to "line N"; Bob is present too.
class History : public ChatRoom {
protected:
    explicit History(std::vector<std::string> args) : ChatRoom(std::move(args), HistoryPages()) {}

    // Shared by the two whisper fixtures. `stored` must match how the fixture started the server:
    // the search checks run only when it is true.
    void WhispersAreReadByTheirPartiesAlone(bool stored);

    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE. The same holds for Say. Each stream opens after its owner
    // has entered and stays held in the fixture.
    void EnterAnnAndBob() {
        ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
        ann_.emplace(OpenStream("USER=Ann"));
        ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
        bob_.emplace(OpenStream("USER=Bob"));
    }
    // "line+7" is posted as a query, where "+" means a blank. The number in the text equals the
    // line's number in the room only while Ann's lines are the first ones said and calls follow on
    // without a gap, as Say(1, 5) and then Say(6, 10). The expected banner lists Ann and Bob, so
    // both must be present.
    void Say(int from, int to) {
        for (int i = from; i <= to; ++i)
            ASSERT_EQ(Post(PostQuery("Ann", "says", "all", "line+" + std::to_string(i))).data, BannerPage("Ann", {"Ann", "Bob"}));
    }
    // A page of the room's as `user`'s browser asks for it.
    Client::Reply PageAs(const std::string& user, const std::string& path) { return Get(path, {}, KeyHeader(user)); }
    // Skips the four bytes of the blank line that ends the headers. A reply without one comes back
    // whole, so a failed check shows what did arrive.
    std::string Body(const Client::Reply& reply) {
        const size_t end = reply.data.find("\r\n\r\n");
        return end == std::string::npos ? reply.data : reply.data.substr(end + 4);
    }
    // The first line without its CR LF. If there is no CR LF, find gives npos and the whole reply
    // is returned.
    std::string Status(const Client::Reply& reply) { return reply.data.substr(0, reply.data.find("\r\n")); }

    // Optional because a stream can be opened only once its owner has entered. The whisper tests
    // leave both empty.
    std::optional<ChunkedStream> ann_, bob_;
};

class StoredHistory : protected TempFolder, public History {
protected:
    // Only 10 lines are kept in memory, far fewer than the 250 or 120 that some tests say, so
    // their pages can be right only if they come from the transcript. The rate of 0 goes with
    // tests that search many times in a row and expect no refusal.
    StoredHistory() : History({"--state-dir", TempFolder::path, "--history", "10", "--search-rate", "0"}) {}
};

TEST_F(StoredHistory, PagesGoBeforeFromAndAroundALineWithLinksBothWays) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 250));
    // `marked` has a default so that only the AROUND rows need to name it.
    struct Row {
        std::string query;
        std::vector<int64_t> lines;
        std::string earlier;
        std::string later;
        std::vector<int64_t> marked = {};
    };
    const std::string beginning = "This is where the room's record of the conversation begins.";
    const std::string latest = "These are the latest lines.";
    // BEFORE leaves out the line it names, so this link carries the first line of the current
    // page: from 51 to 150 it is BEFORE=51, which leads to lines up to 50.
    const auto earlier = [](int n) {
        return "<a href=\"history.html?BEFORE=" + std::to_string(n) + "\" rel=\"prev\">Earlier lines</a>";
    };
    // FROM includes the line it names, so this link carries the number after the page's last line:
    // from 51 to 150 it is FROM=151. The two links thus neither repeat nor skip a line.
    const auto later = [](int n) {
        return "<a href=\"history.html?FROM=" + std::to_string(n) + "\" rel=\"next\">Later lines</a>";
    };
    // A page holds up to 100 lines. AROUND=100 takes 50 lines before it, the line itself and 49
    // after: 50 to 149. Near an end the page is cut short and not filled up from the other side,
    // so AROUND=3 gives 1 to 52. A number past the end is valid: BEFORE=9999 gives the latest
    // page, while BEFORE=1 and FROM=251 give empty pages that still link back to the lines.
    const std::vector<Row> rows = {
        {"", Span(151, 250), earlier(151), latest},
        {"?BEFORE=151", Span(51, 150), earlier(51), later(151)},
        {"?BEFORE=51", Span(1, 50), beginning, later(51)},
        {"?BEFORE=1", {}, "", later(1)},
        {"?BEFORE=9999", Span(151, 250), earlier(151), latest},
        {"?FROM=51", Span(51, 150), earlier(51), later(151)},
        {"?FROM=200", Span(200, 250), earlier(200), latest},
        {"?FROM=251", {}, earlier(251), latest},
        {"?AROUND=100", Span(50, 149), earlier(50), later(150), {100}},
        {"?AROUND=3", Span(1, 52), beginning, later(53), {3}},
        {"?AROUND=250", Span(200, 250), earlier(200), latest, {250}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        // The lines here are public, so both readers must get the same page.
        for (const char* reader : {"Ann", "Bob"}) {
            const Client::Reply reply = PageAs(reader, "/history.html" + row.query);
            ASSERT_EQ(Status(reply), "HTTP/1.1 200 OK");
            const std::string page = Body(reply);
            std::vector<int64_t> marked;
            EXPECT_EQ(LinesOf(page, &marked), row.lines);
            EXPECT_EQ(marked, row.marked);
            EXPECT_EQ(Field(page, "earlier"), row.earlier);
            EXPECT_EQ(Field(page, "later"), row.later);
            EXPECT_EQ(Field(page, "note"), "") << "the room keeps a transcript";
        }
    }
    // Each line as the stream showed it.
    const std::string page = Body(PageAs("Bob", "/history.html?FROM=7"));
    EXPECT_NE(WithoutTime(page.substr(page.find("<br></a>("))).find(ChatLine("Ann", "says", "all", "line 7")), std::string::npos)
        << page.substr(0, 400);

    // Empty, not a number, negative, zero, and too large: twenty nines do not fit in 64 bits,
    // signed or unsigned, and must be refused instead of wrapping round to some other line.
    for (const std::string bad : {"?BEFORE=", "?BEFORE=x", "?AROUND=-3", "?FROM=0", "?BEFORE=99999999999999999999"}) {
        const Client::Reply reply = PageAs("Ann", "/history.html" + bad);
        EXPECT_EQ(Status(reply), "HTTP/1.1 400 Bad Request") << bad;
        EXPECT_NE(reply.data.find("does not name a line"), std::string::npos) << bad;
    }
}

// Without a transcript, the pages hold the lines the room still has in memory, and say so.
class HistoryInMemory : public History {
protected:
    // No state folder is given, so there is no transcript, and memory holds 5 lines: after 8 are
    // said, 4 to 8 are left.
    HistoryInMemory() : History({"--history", "5", "--search-rate", "0"}) {}
};

TEST_F(HistoryInMemory, PagesHoldTheLinesInMemoryAndSayThatNothingIsKept) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 8));
    const std::string page = Body(PageAs("Bob", "/history.html"));
    EXPECT_EQ(LinesOf(page), Span(4, 8));
    EXPECT_NE(Field(page, "note").find("This room keeps no transcript"), std::string::npos) << page;
    EXPECT_EQ(Field(page, "earlier"), "This is where the room's record of the conversation begins.");
    EXPECT_EQ(LinesOf(Body(PageAs("Bob", "/history.html?BEFORE=6"))), Span(4, 5));
    EXPECT_EQ(LinesOf(Body(PageAs("Bob", "/history.html?BEFORE=2"))), std::vector<int64_t>{});
    const std::string search = Body(PageAs("Bob", "/search.html?Q=line"));
    EXPECT_EQ(Field(search, "message"), "This room keeps no transcript, so there is nothing to search.");
}

TEST_F(StoredHistory, OnlySomeonePresentWithTheirKeyReadsEitherPage) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 3));
    // Compared with whole replies, headers included, so each of the refusals below must read
    // exactly the same, whatever its reason.
    const std::string refused = fixture::StatusHeader("403 Forbidden") + std::string(kOnlyPeoplePresentPage);
    // A cookie under the name the room uses on this port, with a value that belongs to nobody.
    const std::string stranger = "Cookie: framechat_" + std::to_string(Port()) + "=" + std::string(32, 'a') + "\r\n";
    for (const char* path : {"/history.html", "/history.html?BEFORE=3", "/search.html?Q=line"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Get(path).data, refused) << "no key";
        EXPECT_EQ(Get(path, {}, stranger).data, refused) << "a key of nobody in the room";
        // Ann's key is right here. Browsers send this header when another site started the
        // request, and that alone must be enough to refuse it.
        EXPECT_EQ(Get(path, {}, KeyHeader("Ann") + "Sec-Fetch-Site: cross-site\r\n").data, refused) << "another site";
        // The counterpart to the refusals: the same path with Ann's key alone is answered, so it
        // is the key or the foreign site that decides.
        EXPECT_EQ(Status(PageAs("Ann", path)), "HTTP/1.1 200 OK");
    }
}

TEST_F(StoredHistory, ASearchFindsWordsInEveryScriptAndAnswersAnyTextWithAMessage) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    // Nothing was said before, so a text's place in this list, counted from 1, is its line number
    // in `found` below.
    const std::vector<std::string> said = {
        "Le café est fermé",                  // 1
        "Привет всем",                        // 2
        "Καλημέρα Αθήνα",                     // 3
        "東京タワーに行きました",             // 4
        "see you at noon",                    // 5
        "<script>alert(1)</script> noon",     // 6
    };
    for (const std::string& line : said)
        ASSERT_EQ(Post(PostQuery("Ann", "says", "all", UrlEncode(line))).data, BannerPage("Ann", {"Ann", "Bob"}));
    // `found` is in the order of the page, newest line first: "noon" gives 6 and then 5. `message`
    // stays empty for a search that finds something.
    struct Row {
        const char* what;
        std::string query;
        std::vector<int64_t> found;
        std::string message = {};
    };
    const std::string never = "No line holds those words.";
    // Text that is FTS5 syntax, broken or not, must come back as a search without results and
    // never as an error. Punctuation counts as a search that finds nothing, while blanks count as
    // no search and get the prompt. 201 bytes is the first length over the limit of 200. The last
    // row is 3400 bytes, which grow to about 10 KB once each is sent as %FF.
    const std::vector<Row> rows = {
        {"Latin without accents", "cafe ferme", {1}},
        {"Latin with accents", "CAFÉ", {1}},
        {"Cyrillic", "привет", {2}},
        {"Greek without accents", "καλημερα", {3}},
        {"Japanese inside a run", "東京", {4}},
        {"a phrase", "\"at noon\"", {5}},
        {"a phrase whose words are apart", "\"noon at\"", {}, never},
        {"words in any order", "noon", {6, 5}},
        {"a word never said", "zebra", {}, never},
        {"FTS5 syntax that does not parse", "NEAR( \"x OR", {}, never},
        {"FTS5 operators alone", "AND OR NOT", {}, never},
        {"nothing but punctuation", "!!! ???", {}, never},
        {"only blanks", "   ", {}, "Type a word or two to find the lines that hold them."},
        {"201 bytes", std::string(201, 'a'), {}, "That search is longer than 200 bytes. Search for fewer words."},
        {"10 KB", std::string(10240, 'a'), {}, "That search is longer than 200 bytes. Search for fewer words."},
        {"10 KB escaped", std::string(3400, '\xff'), {}, "That search is longer than 200 bytes. Search for fewer words."},
    };
    // A result links to the history page around its line and jumps to the id "line-N" that the
    // page gives that line. The first number is the one read.
    static const std::regex result(R"re(<li><a class="time" href="history\.html\?AROUND=(\d+)#line-(\d+)">)re");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Client::Reply reply = PageAs("Bob", "/search.html?Q=" + UrlEncode(row.query));
        // A search that finds nothing, or is too long, is still answered with 200; what went wrong
        // is told in the message field.
        EXPECT_EQ(Status(reply), "HTTP/1.1 200 OK");
        const std::string page = Body(reply);
        std::vector<int64_t> found;
        for (std::sregex_iterator it(page.begin(), page.end(), result), end; it != end; ++it)
            found.push_back(std::stoll((*it)[1]));
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(Field(page, "message"), row.message);
    }
    // The matched words are marked, and every line and query is escaped.
    const std::string page = Body(PageAs("Bob", "/search.html?Q=" + UrlEncode("<script> noon")));
    EXPECT_NE(page.find("<mark>noon</mark>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;<mark>script</mark>&gt;alert(1)&lt;/<mark>script</mark>&gt;"), std::string::npos) << page;
    EXPECT_EQ(Field(page, "q"), "&lt;script&gt; noon");
    EXPECT_NE(page.find("<b class=\"poster\">Ann</b>"), std::string::npos) << page;
}

TEST_F(StoredHistory, ResultsComeFiftyAPageWithALinkToTheEarlierOnes) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 120));
    static const std::regex result(R"re(AROUND=(\d+)#)re");
    const auto numbers = [](const std::string& page) {
        std::vector<int64_t> found;
        for (std::sregex_iterator it(page.begin(), page.end(), result), end; it != end; ++it)
            found.push_back(std::stoll((*it)[1]));
        return found;
    };
    std::vector<int64_t> newestFirst = Span(1, 120);
    std::reverse(newestFirst.begin(), newestFirst.end());
    std::string page = Body(PageAs("Bob", "/search.html?Q=line"));
    // The first 50 of 120 results are 120 down to 71. The link then carries 71, which BEFORE
    // leaves out, so the next page starts at 70.
    EXPECT_EQ(numbers(page), std::vector<int64_t>(newestFirst.begin(), newestFirst.begin() + 50));
    EXPECT_EQ(Field(page, "more"), "<a href=\"search.html?Q=line&amp;BEFORE=71\" rel=\"next\">Earlier results</a>");
    page = Body(PageAs("Bob", "/search.html?Q=line&BEFORE=21"));
    EXPECT_EQ(numbers(page), std::vector<int64_t>(newestFirst.begin() + 100, newestFirst.end()));
    EXPECT_EQ(Field(page, "more"), "");
}

// The search index broken under the running room, from a connection of the test's own: no line
// goes unstored, the room says so once, with the reason, and rebuilds the index, after which a
// search finds every line again, also those said meanwhile.
TEST_F(StoredHistory, ABrokenSearchIndexLosesNoLineAndIsRebuiltWhileTheRoomGoesOn) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 5));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((fs::path(TempFolder::path) / "room.sqlite3").c_str(), &db), SQLITE_OK);
        // The server has the same database open, so wait up to two seconds for a lock instead of
        // failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 2000);
        // Overwrites a row in the data table that FTS5 keeps behind the line_words index. The
        // tables with the lines themselves are not touched.
        EXPECT_EQ(sqlite3_exec(db, "UPDATE line_words_data SET block = x'ffffffffff' WHERE id = 10", nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        // Closed before more lines are said, so that this second connection cannot hold up the
        // server's writes.
        sqlite3_close(db);
    }
    // Say checks the reply to each post, so a broken index must not be noticeable to the person
    // speaking.
    ASSERT_NO_FATAL_FAILURE(Say(6, 10));
    const auto broken = [](const std::string& line) {
        return line.find("database disk image is malformed; the search index is rebuilt from the transcript") !=
               std::string::npos;
    };
    const auto rebuilt = [](const std::string& line) {
        return line.find("the search index is rebuilt; search is available again") != std::string::npos;
    };
    EXPECT_TRUE(server.WaitForStderrLines(broken, 1)) << testing::PrintToString(server.StderrLines());
    // The search below must wait for this message, since search is unavailable until the rebuild
    // is done.
    EXPECT_TRUE(server.WaitForStderrLines(rebuilt, 1)) << testing::PrintToString(server.StderrLines());
    static const std::regex result(R"re(AROUND=(\d+)#)re");
    const std::string page = Body(PageAs("Bob", "/search.html?Q=line"));
    std::vector<int64_t> found;
    for (std::sregex_iterator it(page.begin(), page.end(), result), end; it != end; ++it)
        found.push_back(std::stoll((*it)[1]));
    std::vector<int64_t> newestFirst = Span(1, 10);
    std::reverse(newestFirst.begin(), newestFirst.end());
    EXPECT_EQ(found, newestFirst) << page;
    EXPECT_EQ(LinesOf(Body(PageAs("Bob", "/history.html"))), Span(1, 10));
    ASSERT_NO_FATAL_FAILURE(Say(11, 11));
    EXPECT_NE(Body(PageAs("Bob", "/search.html?Q=11")).find("AROUND=11#"), std::string::npos) << "indexed as stored";
    // Stopped before counting, so that no later message can be missed. The wait above showed that
    // the message came; the count shows that it came just once.
    ASSERT_EQ(server.Stop(), 0);
    const std::vector<std::string> lines = server.StderrLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), broken), 1) << testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("unstored") != std::string::npos;
              }),
              0)
        << "no line went unstored";
}

class LimitedSearch : protected TempFolder, public History {
protected:
    LimitedSearch() : History({"--state-dir", TempFolder::path, "--search-rate", "2"}) {}
};

TEST_F(LimitedSearch, EachPersonSearchesAtMostTwiceASecond) {
    ASSERT_NO_FATAL_FAILURE(EnterAnnAndBob());
    ASSERT_NO_FATAL_FAILURE(Say(1, 1));
    EXPECT_EQ(Status(PageAs("Ann", "/search.html?Q=line")), "HTTP/1.1 200 OK");
    EXPECT_EQ(Status(PageAs("Ann", "/search.html?Q=line")), "HTTP/1.1 200 OK");
    // Kept in a variable because the checks below look at the status, header, message and query of
    // this one reply.
    const Client::Reply refused = PageAs("Ann", "/search.html?Q=line");
    EXPECT_EQ(Status(refused), "HTTP/1.1 429 Too Many Requests");
    EXPECT_NE(refused.data.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.data;
    EXPECT_EQ(Field(Body(refused), "message"), "You are searching faster than the room answers. Try again in a moment.");
    EXPECT_EQ(Field(Body(refused), "q"), "line") << "the query stays in the field";
    // Someone else's share is their own, and a page of history is no search.
    EXPECT_EQ(Status(PageAs("Bob", "/search.html?Q=line")), "HTTP/1.1 200 OK");
    EXPECT_EQ(Status(PageAs("Ann", "/history.html")), "HTTP/1.1 200 OK");
    // At two searches a second, one comes back every 500 ms, so 600 ms is enough for the one
    // search that follows.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Status(PageAs("Ann", "/search.html?Q=line")), "HTTP/1.1 200 OK") << "the share refills";
}

// A whisper on the history pages and in search: its two parties find it, marked as their streams
// showed it; anyone else, present all along or come later, gets the same pages as if it had never
// been said, with a transcript and with only the lines in memory.
void History::WhispersAreReadByTheirPartiesAlone(bool stored) {
    SCOPED_TRACE(stored ? "with a transcript" : "in memory");
    for (const char* name : {"Ann", "Bob", "Cy"}) ASSERT_EQ(Enter(std::string("USER=") + name).data.find("HTTP/1.1 200"), 0u);
    // The numbers 1 to 4 used below follow from the order of these posts. Their replies are not
    // checked here; a lost post shows up as wrong line numbers.
    Post(PostQuery("Ann", "says", "all", "public+one"));                  // 1
    Post(PostQuery("Ann", "whispers", "Bob", "quiet+plan+one"));          // 2
    Post(PostQuery("Bob", "whispers", "Ann", "quiet+plan+two"));          // 3
    Post(PostQuery("Cy", "says", "all", "public+two"));                   // 4
    ASSERT_EQ(Enter("USER=Dee").data.find("HTTP/1.1 200"), 0u);          // came later
    struct Row {
        const char* reader;
        std::vector<int64_t> lines;  // on each page
        std::vector<int64_t> found;  // a search for "plan"
    };
    const std::vector<Row> rows = {
        {"Ann", {1, 2, 3, 4}, {3, 2}},
        {"Bob", {1, 2, 3, 4}, {3, 2}},
        {"Cy", {1, 4}, {}},
        {"Dee", {1, 4}, {}},
    };
    // Group 1 is set when the result carries the class of a whisper, and group 2 is the line
    // number.
    static const std::regex result(R"re(<li( class="private")?><a class="time" href="history\.html\?AROUND=(\d+)#)re");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reader);
        // The latest page, the lines before 5 and the lines from 1 are three ways to the same four
        // lines, so each must hide the whispers alike.
        for (const char* path : {"/history.html", "/history.html?BEFORE=5", "/history.html?FROM=1"}) {
            const std::string page = Body(PageAs(row.reader, path));
            EXPECT_EQ(LinesOf(page), row.lines) << path;
            // "quiet plan" stands in both whispers and in neither public line, so whoever should
            // find something for "plan" is a party to them.
            const bool party = row.found.size() > 0;
            EXPECT_EQ(page.find("quiet plan") != std::string::npos, party) << path;
            if (party) {
                EXPECT_NE(page.find("<span class=\"private\" style=\"color:#d2b6ff\">"), std::string::npos) << page;
            }
        }
        // The pages that start beside a whisper hold the same lines and links as any other.
        const std::string before = Body(PageAs(row.reader, "/history.html?BEFORE=4"));
        const std::string from = Body(PageAs(row.reader, "/history.html?FROM=2"));
        // For Cy and Dee, BEFORE=4 could hold 1, 2 and 3, and leaves 1. FROM=2 could hold 2, 3 and
        // 4, and leaves 4. The earlier link must then name 4, the first line they see, not the 2
        // they asked for.
        if (row.found.empty()) {
            EXPECT_EQ(LinesOf(before), std::vector<int64_t>{1});
            EXPECT_EQ(LinesOf(from), std::vector<int64_t>{4});
            EXPECT_EQ(Field(from, "earlier"), "<a href=\"history.html?BEFORE=4\" rel=\"prev\">Earlier lines</a>");
        }
        if (!stored) continue;
        const std::string search = Body(PageAs(row.reader, "/search.html?Q=plan"));
        std::vector<int64_t> found;
        for (std::sregex_iterator it(search.begin(), search.end(), result), end; it != end; ++it) {
            found.push_back(std::stoll((*it)[2]));
            EXPECT_TRUE((*it)[1].matched) << "a whisper is marked in the results";
        }
        EXPECT_EQ(found, row.found);
        // An outsider gets the same words as for a search that matches nothing, so the answer does
        // not give away that a whisper exists.
        EXPECT_EQ(Field(search, "message"), row.found.empty() ? "No line holds those words." : "");
        EXPECT_EQ(Field(search, "more"), "");
        // A search that finds a public line says nothing of the whispers beside it.
        const std::string words = Body(PageAs(row.reader, "/search.html?Q=public"));
        EXPECT_EQ(words.find("quiet"), std::string::npos) << words;
    }
    // Bob's name from a browser without his key is not Bob.
    const Client::Reply stranger = Get("/history.html?USER=Bob");
    // The name in the query counts for nothing without the cookie that holds his key.
    EXPECT_EQ(Status(stranger), "HTTP/1.1 403 Forbidden");
}

class StoredWhisperHistory : protected TempFolder, public History {
protected:
    StoredWhisperHistory() : History({"--state-dir", TempFolder::path, "--history", "10", "--search-rate", "0"}) {}
};

TEST_F(StoredWhisperHistory, AWhisperIsOnThePagesAndInTheSearchOfItsTwoPartiesAlone) {
    WhispersAreReadByTheirPartiesAlone(true);
    // Also after a restart, for the parties who come back under their keys.
    ASSERT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;
    for (const char* name : {"Ann", "Cy"}) EnterAgain(std::string("USER=") + name);
    // The vector stands in parentheses because the macro would otherwise take the commas inside
    // its braces as separating arguments.
    EXPECT_EQ(LinesOf(Body(PageAs("Ann", "/history.html"))), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(LinesOf(Body(PageAs("Cy", "/history.html"))), (std::vector<int64_t>{1, 4}));
}

class WhisperHistoryInMemory : public History {
protected:
    // Memory holds 10 lines, more than the four said, so a line missing from a page was withheld
    // and not dropped for lack of room.
    WhisperHistoryInMemory() : History({"--history", "10", "--search-rate", "0"}) {}
};

TEST_F(WhisperHistoryInMemory, AWhisperIsOnThePagesOfItsTwoPartiesAlone) { WhispersAreReadByTheirPartiesAlone(false); }

}  // namespace
