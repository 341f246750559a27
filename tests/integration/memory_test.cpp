// The room's memory seen from outside: what a store given by --state-dir brings back after the
// server is killed or stopped, what happens when the store cannot be used at start or fails
// while the room runs, how posts from people the room does not know are refused, and how the
// streams hear of people entering and leaving.
//
// Each stored room has a state folder of its own that outlives each server of the test, so a
// test can kill its server and start it again on the same port with the same arguments.
#include "chat_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace chat;
namespace fs = std::filesystem;

// What a stream carried up to a chat line: the presence markers ("enter:NAME", "leave:NAME" as
// sent) and the chat lines with their times masked, each list in the order it came.
struct Seen {
    std::vector<std::string> markers;
    std::vector<std::string> lines;
};

// Reads the next chat line into `seen`, and the presence markers that come before it; false, with
// a line that says so, when none comes.
bool ReadLine(ChunkedStream& stream, Seen& seen) {
    const Client::Reply reply = stream.ReadThrough(kLineEnd);
    if (stream.Malformed() || reply.end != Client::End::Data) {
        seen.lines.push_back("<no line; got \"" + reply.data.substr(0, 200) + "\">");
        return false;
    }
    std::string_view text = reply.data;
    for (size_t end; text.starts_with("<!--") && (end = text.find("-->")) != std::string_view::npos;) {
        const std::string_view marker = text.substr(4, end - 4);
        if (marker.starts_with("enter:") || marker.starts_with("leave:")) seen.markers.emplace_back(marker);
        text.remove_prefix(end + 3);
        if (text.starts_with("\r\n")) text.remove_prefix(2);
    }
    seen.lines.push_back(WithoutTime(std::string(text)));
    return true;
}

// Reads chat lines until one equals `last`, and the markers among them.
Seen ReadThrough(ChunkedStream& stream, const std::string& last) {
    Seen seen;
    while (ReadLine(stream, seen) && seen.lines.back() != last) {}
    return seen;
}

// The next chat line, past any markers.
std::string NextChatLine(ChunkedStream& stream) {
    Seen seen;
    ReadLine(stream, seen);
    return seen.lines.front();
}

std::string LeavingLine(const std::string& shownName) {
    return "<br></a>(" + std::string(kTimeMark) + ") " + shownName + " leaves the room" + std::string(kLineEnd);
}

const std::string kNameHeldPage =
    "<html><h1>Not posted</h1><p>This name is held by someone in the room, and this browser does not "
    "hold its key. <a href=\"login.html\" target=\"_top\">Enter under your own name</a>";

// The reply to a post from a name the room does not know: a link enters again under it.
std::string NotInRoomReply(const std::string& userValue, const std::string& shown) {
    return fixture::StatusHeader("403 Forbidden") +
           "<html><h1>Not posted</h1><p>You are not in the room under this name. <a href=\"frames.html?USER=" +
           userValue + "\" target=\"_top\">Enter the room again as " + shown + "</a>";
}

// A temporary folder, removed with everything in it when the test ends.
struct TempFolder {
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "framechat-state-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
};

// A room that keeps its lines and keys in a state folder and replays the last 10 lines. The
// folder is made before the server starts and removed after it has ended.
class StoredRoom : protected TempFolder, public ChatRoom {
protected:
    explicit StoredRoom(std::vector<std::string> args = {})
        : ChatRoom(WithStore(TempFolder::path, std::move(args))) {}

    static std::vector<std::string> WithStore(const std::string& dir, std::vector<std::string> args) {
        args.insert(args.end(), {"--state-dir", dir, "--history", "10"});
        return args;
    }

    const std::string& StateDir() const { return TempFolder::path; }

    // After a Stop or a Kill: the same server again, on the same port, with the same store.
    bool Restarted() {
        std::string error;
        const bool started = server.Restart(error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // Ann enters, announces herself and says a line, which her stream shows; then the server is
    // killed, as a crash would end it, and started again.
    void ChatThenKill() {
        ASSERT_EQ(Enter("USER=Ann&SAYS=hi").data, FramesPage("Ann", "hi"));
        ChunkedStream ann = OpenStream("USER=Ann");
        Post(PostQuery("Ann", "enters", "the+room", "hi"));
        Post(PostQuery("Ann", "says", "all", "before+the+crash"));
        ASSERT_EQ(NextChatLine(ann), kEntry);
        ASSERT_EQ(NextChatLine(ann), kBefore);
        EXPECT_EQ(server.Kill(), -1);
        ASSERT_TRUE(Restarted());
    }

    const std::string kEntry = ChatLine("Ann", "enters", "the room", "hi");
    const std::string kBefore = ChatLine("Ann", "says", "all", "before the crash");
};

// ---------------------------------------------------------------------------------------------
// Coming back after a restart

TEST_F(StoredRoom, AKilledServersLinesComeFirstOnEveryNewStream) {
    ASSERT_NO_FATAL_FAILURE(ChatThenKill());
    // Ann's browser, straight back on its stream with its key, and a newcomer's.
    ChunkedStream ann = OpenStream("USER=Ann");
    ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream bob = OpenStream("USER=Bob");
    Post(PostQuery("Ann", "says", "all", "after"));
    const std::vector<std::string> expected = {kEntry, kBefore, ChatLine("Ann", "says", "all", "after")};
    for (ChunkedStream* stream : {&ann, &bob}) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < expected.size(); ++i) lines.push_back(NextChatLine(*stream));
        EXPECT_EQ(lines, expected);
    }
}

// A line's number is its row in the transcript, so numbers go on after a restart and none is
// given twice.
TEST_F(StoredRoom, LineNumbersAreTheTranscriptsRowsAndGoOnAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(ChatThenKill());
    ChunkedStream ann = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "after"));
    using Numbered = std::pair<int64_t, std::string>;
    const std::vector<Numbered> expected = {{1, kEntry}, {2, kBefore}, {3, ChatLine("Ann", "says", "all", "after")}};
    std::vector<Numbered> seen;
    for (size_t i = 0; i < expected.size(); ++i) seen.push_back(NextNumberedLine(ann));
    EXPECT_EQ(seen, expected);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((StateDir() + "/room.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, bytes FROM lines ORDER BY id", -1, &rows, nullptr), SQLITE_OK);
    std::vector<Numbered> stored;
    while (sqlite3_step(rows) == SQLITE_ROW)
        stored.emplace_back(sqlite3_column_int64(rows, 0),
                            WithoutTime(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1))));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    EXPECT_EQ(stored, expected);
}

// Posts sent on many connections at once are taken in one turn of the server and stored in one
// commit: the server is killed the moment the first reply comes, and every post that was
// answered, and every line that the open stream got, is in the file.
TEST_F(StoredRoom, EveryLineOfATurnThatWasAnsweredOrStreamedOutlivesAKill) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream bob = OpenStream("USER=Bob");
    constexpr int kPosts = 20;
    const auto says = [](int i) { return "line " + std::to_string(i); };
    std::vector<Client> posts(kPosts);
    for (Client& post : posts) ASSERT_TRUE(post.Connect(Port()));
    for (int i = 0; i < kPosts; ++i)
        ASSERT_TRUE(posts[size_t(i)].Send(fixture::Get(
            "/banner.html?" + PostQuery("Ann", "says", "all", "line+" + std::to_string(i)), KeyHeader("Ann"))));
    const Client::Reply first = posts[0].ReadSome(1);
    ASSERT_EQ(first.end, Client::End::Data);
    EXPECT_EQ(server.Kill(), -1);

    std::vector<std::string> answered;
    for (int i = 0; i < kPosts; ++i) {
        const std::string reply = (i == 0 ? first.data : "") + posts[size_t(i)].ReadToEof().data;
        if (reply.starts_with("HTTP/1.1 200 OK\r\n")) answered.push_back(says(i));
    }
    EXPECT_FALSE(answered.empty());
    std::vector<std::string> streamed;
    for (Seen seen; ReadLine(bob, seen);)
        for (int i = 0; i < kPosts; ++i)
            if (seen.lines.back() == ChatLine("Ann", "says", "all", says(i))) streamed.push_back(says(i));

    ASSERT_TRUE(Restarted());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((StateDir() + "/room.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM lines WHERE action = 'says'", -1, &rows, nullptr), SQLITE_OK);
    std::vector<std::string> stored;
    while (sqlite3_step(rows) == SQLITE_ROW) stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    for (const auto& [what, lines] : {std::pair{"answered", &answered}, std::pair{"streamed", &streamed}})
        for (const std::string& line : *lines)
            EXPECT_NE(std::find(stored.begin(), stored.end(), line), stored.end()) << what << " but not stored: " << line;
}

TEST_F(StoredRoom, AKilledServersPeopleTakeTheirNamesBackOnlyWithTheirKeys) {
    ASSERT_NO_FATAL_FAILURE(ChatThenKill());
    ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream bob = OpenStream("USER=Bob");

    // Ann is away, not gone: within the grace another browser cannot take her name.
    EXPECT_EQ(Enter("USER=Ann", kSecond).data, kNameHeldSorry);
    EXPECT_EQ(PostWithout(PostQuery("Ann", "says", "all", "impostor"), kSecond).data,
              fixture::StatusHeader("403 Forbidden") + kNameHeldPage);

    // Her own browser enters again: the same key comes back, and her frameset's entry post is a
    // re-entry that posts nothing.
    const std::string key = keys_["Ann"];
    EXPECT_TRUE(EnterAgain("USER=Ann&SAYS=hi").data.starts_with(kHeader + "frames user=[Ann]"));
    EXPECT_EQ(keys_["Ann"], key);
    ChunkedStream ann = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "enters", "the+room", "hi"));
    Post(PostQuery("Ann", "says", "all", "back"));
    const std::string back = ChatLine("Ann", "says", "all", "back");

    const Seen seenByBob = ReadThrough(bob, back);
    EXPECT_EQ(seenByBob.lines, (std::vector<std::string>{kEntry, kBefore, back}));
    EXPECT_EQ(seenByBob.markers, std::vector<std::string>{}) << "a re-entry is no entry";
    EXPECT_EQ(ReadThrough(ann, back).lines, (std::vector<std::string>{kEntry, kBefore, back}));
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann", "Bob"}));
}

// After a restart the people come back before their pages do: each posts from their own address
// into its own share, not into one that every returning person shares.
class StoredRoomWithAddressShares : public StoredRoom {
protected:
    StoredRoomWithAddressShares() : StoredRoom({"--address-post-rate", "1", "--address-post-burst", "10"}) {}
};

TEST_F(StoredRoomWithAddressShares, PeopleBackFromAStorePostUnderTheirOwnAddresssShare) {
    const std::vector<std::pair<std::string, std::string>> people = {{"Ann", ""}, {"Bob", kSecond}, {"Cy", "127.0.0.3"}};
    for (const auto& [name, from] : people) ASSERT_EQ(Enter("USER=" + name, from).data, FramesPage(name, ""));
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_TRUE(Restarted());
    for (const auto& [name, from] : people) {
        SCOPED_TRACE(name);
        for (int n = 0; n < 8; ++n)
            ASSERT_TRUE(Post(PostQuery(name, "says", "all", std::to_string(n)), from).data.starts_with(kHeader)) << n;
    }
}

class StoredRoomShortGrace : public StoredRoom {
protected:
    static constexpr auto kGrace = 1000ms;
    StoredRoomShortGrace() : StoredRoom({"--name-grace-ms", "1000"}) {}
};

TEST_F(StoredRoomShortGrace, AKilledServersPersonWhoDoesNotComeBackIsLetGoAfterTheGrace) {
    // Ann was last seen when she entered, no later than now.
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ChatThenKill());
    ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream bob = OpenStream("USER=Bob");
    ASSERT_EQ(Enter("USER=Ann", kSecond).data, kNameHeldSorry) << "Ann's name is held for her within the grace";

    // Past the grace her name is free for anyone, and the others hear that she left.
    ASSERT_TRUE(Eventually([&] { return Enter("USER=Ann", kSecond).data == FramesPage("Ann", ""); }, 10 * kGrace))
        << "the name was never let go";
    EXPECT_GE(std::chrono::steady_clock::now() - seen, kGrace) << "the name was let go before the grace had passed";
    const Seen seenByBob = ReadThrough(bob, LeavingLine("Ann"));
    EXPECT_EQ(seenByBob.lines, (std::vector<std::string>{kEntry, kBefore, LeavingLine("Ann")}));
    EXPECT_EQ(seenByBob.markers, std::vector<std::string>{"leave:Ann"});
}

TEST_F(ChatRoom, WithoutAStoreARestartedRoomAsksItsPeopleToEnterAgain) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    EXPECT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;

    EXPECT_EQ(Post(PostQuery("Ann", "says", "all", "lost")).data, NotInRoomReply("Ann", "Ann"));
    // The page's link: entering again under the name, which is free now.
    ASSERT_EQ(EnterAgain("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "again"));
    EXPECT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", "again"));
}

// ---------------------------------------------------------------------------------------------
// A store that cannot be used

struct UnusableStoreCase {
    const char* what;
    // Makes what the server will meet inside `scratch`; gives the --state-dir to pass.
    std::string (*prepare)(const std::string& scratch);
};

std::string WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

class UnusableStore : public testing::TestWithParam<UnusableStoreCase> {};

TEST_P(UnusableStore, EndsTheServerAtStartWithStatusOneAndOneLine) {
    TempFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string stateDir = GetParam().prepare(scratch.path);
    ServerProcess server(fixture::Pages(), {"--state-dir", stateDir});
    std::string error;
    EXPECT_FALSE(server.Start(error)) << "the server listened with an unusable store";
    EXPECT_EQ(server.Stop(), 1);
    const std::vector<std::string> lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("framechat: ")) << lines[0];
    EXPECT_NE(lines[0].find(stateDir), std::string::npos) << lines[0] << " does not name " << stateDir;
}

INSTANTIATE_TEST_SUITE_P(
    Memory, UnusableStore,
    testing::Values(
        UnusableStoreCase{"ParentIsARegularFile",
                          [](const std::string& scratch) { return WriteFile(scratch + "/file", "x") + "/state"; }},
        UnusableStoreCase{"FolderIsARegularFile",
                          [](const std::string& scratch) { return WriteFile(scratch + "/file", "x"); }},
        UnusableStoreCase{"StoreIsNotADatabase",
                          [](const std::string& scratch) {
                              WriteFile(scratch + "/room.sqlite3", std::string(8192, 'x'));
                              return scratch;
                          }}),
    [](const testing::TestParamInfo<UnusableStoreCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// A store that fails while the room runs

// Another connection to the store's file that holds its write lock until released.
class StoreLock {
public:
    explicit StoreLock(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 5000);  // the server may be committing just now
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~StoreLock() { Release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool Held() const { return held_; }
    void Release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

bool IsStoreNotice(const std::string& line) {
    return line.starts_with("framechat: ") && line.find("room.sqlite3") != std::string::npos;
}

TEST_F(StoredRoom, ALockedStoreDelaysNoLineAndIsReportedOnce) {
    ASSERT_EQ(Enter("USER=Ann&SAYS=hi").data, FramesPage("Ann", "hi"));
    ChunkedStream ann = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "enters", "the+room", "hi"));
    ASSERT_EQ(NextChatLine(ann), kEntry);

    StoreLock lock(StateDir() + "/room.sqlite3");
    ASSERT_TRUE(lock.Held());
    for (const char* says : {"while+locked", "still+locked"}) {
        const Client::Reply reply = Post(PostQuery("Ann", "says", "all", says));
        EXPECT_TRUE(reply.data.starts_with("HTTP/1.1 200 OK\r\n")) << reply.data.substr(0, 200);
    }
    EXPECT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", "while locked"));
    EXPECT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", "still locked"));
    EXPECT_TRUE(server.WaitForStderrLines(IsStoreNotice, 1)) << "no notice about the store";

    lock.Release();
    Post(PostQuery("Ann", "says", "all", "released"));
    const std::string released = ChatLine("Ann", "says", "all", "released");
    EXPECT_EQ(NextChatLine(ann), released);
    EXPECT_EQ(server.Stop(), 0);
    const std::vector<std::string> stderrLines = server.StderrLines();
    EXPECT_EQ(std::count_if(stderrLines.begin(), stderrLines.end(), IsStoreNotice), 1)
        << "the notice comes at most once a minute:\n" << testing::PrintToString(stderrLines);

    // The line posted after the release was kept.
    ASSERT_TRUE(Restarted());
    ChunkedStream again = OpenStream("USER=Ann");
    const Seen replay = ReadThrough(again, released);
    ASSERT_FALSE(replay.lines.empty());
    EXPECT_EQ(replay.lines.front(), kEntry);
    EXPECT_EQ(replay.lines.back(), released) << testing::PrintToString(replay.lines);
}

// ---------------------------------------------------------------------------------------------
// A store that is bounded, private and alone

// A value of one row of the store's file, read through a connection of the test's own.
int64_t StoreValue(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

std::string Says(int i) { return std::to_string(i) + "+" + std::string(400, 'w'); }

class StoredRoomOfOneMiB : public StoredRoom {
protected:
    StoredRoomOfOneMiB() : StoredRoom({"--keep-mb", "1"}) {}
};

// A flood of lines past the bound: the oldest go, the newest stay, and the file stays near its
// bound instead of growing with the flood.
TEST_F(StoredRoomOfOneMiB, AFloodPastTheSizeBoundPrunesTheOldestAndTheFileStaysNearIt) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    constexpr int kLines = 6000;  // about 3 MiB as stored
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(Post(PostQuery("Ann", "says", "all", Says(i))).data.starts_with("HTTP/1.1 200 OK")) << i;
    const std::string file = StateDir() + "/room.sqlite3";
    const auto used = [&] {
        return StoreValue(file, "SELECT (SELECT page_count FROM pragma_page_count()) - "
                                "(SELECT freelist_count FROM pragma_freelist_count())") *
               StoreValue(file, "PRAGMA page_size");
    };
    EXPECT_TRUE(Eventually([&] { return used() <= (1 << 20); })) << used() << " bytes in use";
    const int64_t kept = StoreValue(file, "SELECT count(*) FROM lines");
    EXPECT_GT(kept, 100);
    EXPECT_LT(kept, kLines / 2);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_LE(int64_t(fs::file_size(file)), (1 << 20) + (512 << 10)) << "the pruned pages went back";

    // The newest lines are the ones kept: the replay ends with the last one.
    ASSERT_TRUE(Restarted());
    ChunkedStream again = OpenStream("USER=Ann");
    const std::string last = ChatLine("Ann", "says", "all", std::to_string(kLines - 1) + " " + std::string(400, 'w'));
    const Seen replay = ReadThrough(again, last);
    ASSERT_EQ(replay.lines.size(), 10u) << testing::PrintToString(replay.lines);
    EXPECT_EQ(replay.lines.back(), last);
}

// A full disk: every line still reaches the stream and its poster is answered; each line the
// store could not keep is counted, and the count is told.
class StoredRoomOnAFullDisk : public StoredRoom {
protected:
    void SetUp() override {
        server.SetFileSizeLimit(256 << 10);
        StoredRoom::SetUp();
    }
};

TEST_F(StoredRoomOnAFullDisk, EveryLineStillReachesEveryoneAndTheUnstoredOnesAreCounted) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(Post(PostQuery("Ann", "says", "all", Says(i))).data.starts_with("HTTP/1.1 200 OK")) << i;
        ASSERT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", std::to_string(i) + " " + std::string(400, 'w')));
    }
    const auto unstoredSoFar = [](const std::string& line) {
        return IsStoreNotice(line) && line.find(" unstored so far)") != std::string::npos;
    };
    EXPECT_TRUE(server.WaitForStderrLines(unstoredSoFar, 1)) << testing::PrintToString(server.StderrLines());
    EXPECT_EQ(server.Stop(), 0) << "a full disk ends nothing";

    int64_t unstored = -1;
    for (const std::string& line : server.StderrLines())
        if (const size_t at = line.find(" posted lines went unstored while the store failed"); at != std::string::npos)
            unstored = std::atoll(line.substr(line.rfind(' ', at - 1) + 1).c_str());
    ASSERT_GT(unstored, 0) << "the shutdown tells the count:\n" << testing::PrintToString(server.StderrLines());
    const int64_t stored = StoreValue(StateDir() + "/room.sqlite3", "SELECT count(*) FROM lines");
    EXPECT_EQ(stored + unstored, kLines) << stored << " stored";
}

// The store names people and their addresses: its files are for the room's owner alone, whatever
// umask the room was started with.
class StoredRoomUnderUmask : public StoredRoom, public testing::WithParamInterface<mode_t> {
protected:
    void SetUp() override {
        server.SetFileCreationMask(GetParam());
        StoredRoom::SetUp();
    }
};

TEST_P(StoredRoomUnderUmask, TheStoresFilesAreTheOwnersAlone) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    Post(PostQuery("Ann", "says", "all", "private"));
    ASSERT_TRUE(Eventually([&] { return fs::exists(StateDir() + "/room.sqlite3-wal"); }));
    for (const char* name : {"room.sqlite3", "room.sqlite3-wal", "room.sqlite3-shm", "room.lock"})
        EXPECT_EQ(fs::status(StateDir() + "/" + name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << name;
}

INSTANTIATE_TEST_SUITE_P(Memory, StoredRoomUnderUmask, testing::Values(mode_t(022), mode_t(0)),
                         [](const testing::TestParamInfo<mode_t>& info) {
                             return "umask" + std::to_string(info.param >> 3 & 7) + std::to_string(info.param & 7);
                         });

// Two rooms on one folder would mix their histories and their held names: the second refuses to
// start, and the first goes on.
TEST_F(StoredRoom, ASecondServerOnTheSameFolderRefusesToStartWithOneLine) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    ServerProcess second(fixture::Pages(), {"--state-dir", StateDir()});
    std::string error;
    EXPECT_FALSE(second.Start(error)) << "a second room listened on the same folder";
    EXPECT_EQ(second.Stop(), 1);
    const std::vector<std::string> lines = second.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("framechat: another framechat (process ")) << lines[0];
    EXPECT_NE(lines[0].find(StateDir()), std::string::npos) << lines[0];

    Post(PostQuery("Ann", "says", "all", "still+here"));
    EXPECT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", "still here"));
}

// ---------------------------------------------------------------------------------------------
// Posts the room does not take

struct RefusedPost {
    const char* what;
    std::string query;
    std::string cookieOf;  // whose key the post carries: a name entered, "made up", or none
    std::string reply;       // the whole reply
};

TEST_F(ChatRoom, APostWithoutTheNamesKeyIsRefusedAndPostsNothing) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    const std::string madeUpKey = "Cookie: framechat_" + std::to_string(Port()) + "=" + std::string(32, '0') + "\r\n";

    const RefusedPost rows[] = {
        {"a name nobody has", PostQuery("Nobody", "says", "all", "x"), "", NotInRoomReply("Nobody", "Nobody")},
        {"a name nobody has, with Ann's key", PostQuery("Nobody", "says", "all", "x"), "Ann",
         NotInRoomReply("Nobody", "Nobody")},
        {"an encoded name nobody has", PostQuery("Zo%C3%AB+Ray", "says", "all", "x"), "",
         NotInRoomReply("Zo%C3%AB+Ray", "Zoë Ray")},
        {"a name with quotes nobody has", PostQuery("a%22%26b", "says", "all", "x"), "",
         NotInRoomReply("a%22%26b", "a&quot;&amp;b")},
        {"a raw quote in a name nobody has", "USER=a\"b&SAYS=x", "", NotInRoomReply("a&quot;b", "a&quot;b")},
        {"a name nobody has, a status-only reply", PostQuery("Nobody", "says", "all", "x") + "&REPLY=status", "",
         NotInRoomReply("Nobody", "Nobody")},
        {"Ann's name without a key", PostQuery("Ann", "says", "all", "x"), "", fixture::StatusHeader("403 Forbidden") + kNameHeldPage},
        {"Ann's name with Bob's key", PostQuery("Ann", "says", "all", "x"), "Bob",
         fixture::StatusHeader("403 Forbidden") + kNameHeldPage},
        {"Ann's name with a key never handed out", PostQuery("Ann", "says", "all", "x"), "made up",
         fixture::StatusHeader("403 Forbidden") + kNameHeldPage},
        {"Ann's name without a key, a status-only reply", PostQuery("Ann", "says", "all", "x") + "&REPLY=status", "",
         fixture::StatusHeader("403 Forbidden") + kNameHeldPage},
    };
    for (const RefusedPost& row : rows) {
        const std::string cookie = row.cookieOf == "made up" ? madeUpKey : KeyHeader(row.cookieOf);
        const Client::Reply reply = PostWithout(row.query, {}, cookie);
        EXPECT_EQ(reply.data, row.reply) << row.what;
        EXPECT_TRUE(reply.Eof()) << row.what;
    }

    // A good post that asks for its status only: 204 and no body, and the stream's next line is
    // this one, so none of the refused ones was posted.
    const Client::Reply status = Post(PostQuery("Ann", "says", "all", "good") + "&REPLY=status");
    EXPECT_EQ(status.data, fixture::StatusHeader("204 No Content"));
    EXPECT_TRUE(status.Eof());
    EXPECT_EQ(NextChatLine(ann), ChatLine("Ann", "says", "all", "good"));
}

// ---------------------------------------------------------------------------------------------
// Entering and leaving, as the streams hear of it

class ShortGrace : public ChatRoom {
protected:
    static constexpr auto kGrace = 500ms;
    ShortGrace() : ChatRoom(WithoutHistory({"--name-grace-ms", "500"})) {}
};

TEST_F(ShortGrace, GonePeopleAreMarkedLeavingAfterTheGraceAndAnnouncedIfTheyHadEntered) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    // Tom announces his entry; Dan never does.
    ASSERT_EQ(Enter("USER=Tom+%26+Jerry&SAYS=hi").data, FramesPage("Tom+%26+Jerry", "hi"));
    ChunkedStream tom = OpenStream("USER=Tom+%26+Jerry");
    Post(PostQuery("Tom+%26+Jerry", "enters", "the+room", "hi"));
    ASSERT_EQ(Enter("USER=Dan").data, FramesPage("Dan", ""));
    ChunkedStream dan = OpenStream("USER=Dan");

    const auto gone = std::chrono::steady_clock::now();
    dan.Close();
    tom.Close();
    const std::string tomLeaves = LeavingLine("Tom &amp; Jerry");
    Seen seen = ReadThrough(ann, tomLeaves);
    const auto held = std::chrono::steady_clock::now() - gone;
    EXPECT_GE(held, kGrace) << "the name was let go before the grace had passed";
    // Dan may go in the same sweep as Tom, after him; a line of Ann's comes after both.
    Post(PostQuery("Ann", "says", "all", "after"));
    const std::string after = ChatLine("Ann", "says", "all", "after");
    const Seen rest = ReadThrough(ann, after);
    seen.lines.insert(seen.lines.end(), rest.lines.begin(), rest.lines.end());
    seen.markers.insert(seen.markers.end(), rest.markers.begin(), rest.markers.end());

    EXPECT_EQ(seen.lines, (std::vector<std::string>{ChatLine("Tom &amp; Jerry", "enters", "the room", "hi"), tomLeaves,
                                                   after}));
    std::vector<std::string> markers = seen.markers;
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers, (std::vector<std::string>{"enter:Dan", "enter:Tom &amp; Jerry", "leave:Dan",
                                                 "leave:Tom &amp; Jerry"}));
    ASSERT_EQ(seen.markers.size(), 4u);
    EXPECT_TRUE(seen.markers[0].starts_with("enter:") && seen.markers[1].starts_with("enter:"))
        << testing::PrintToString(seen.markers);
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann"}));
    // Tom is no longer known: his browser is asked to enter again.
    EXPECT_EQ(Post(PostQuery("Tom+%26+Jerry", "says", "all", "x")).data,
              NotInRoomReply("Tom+%26+Jerry", "Tom &amp; Jerry"));
}

TEST_F(ShortGrace, SomeoneBackWithinTheGraceIsNotAnnouncedLeaving) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream ann = OpenStream("USER=Ann");
    for (const char* name : {"Cat", "Bob"}) {
        ASSERT_EQ(Enter(std::string("USER=") + name).data, FramesPage(name, ""));
        Post(PostQuery(name, "enters", "the+room", "hi"));
    }
    ChunkedStream cat = OpenStream("USER=Cat");
    ChunkedStream bob = OpenStream("USER=Bob");

    // Cat's stream goes; the server sees her gone, and shows her away, before she is back, well
    // within the grace.
    cat.Close();
    ASSERT_TRUE(Eventually([&] { return Get("/banner.html").data.find("<option class=\"away\" value=\"Cat\">") != std::string::npos; },
                           kGrace / 2))
        << "Cat's stream was not seen to go within half the grace";
    EXPECT_EQ(EnterAgain("USER=Cat").data, FramesPage("Cat", ""));
    ChunkedStream catAgain = OpenStream("USER=Cat");
    bob.Close();

    // Bob's leaving comes after the grace; had Cat been let go, hers would have come first.
    ReadThrough(ann, ChatLine("Bob", "enters", "the room", "hi"));
    const Seen seen = ReadThrough(ann, LeavingLine("Bob"));
    Post(PostQuery("Ann", "says", "all", "after"));
    const std::string after = ChatLine("Ann", "says", "all", "after");
    EXPECT_EQ(NextChatLine(ann), after);
    EXPECT_EQ(seen.lines, std::vector<std::string>{LeavingLine("Bob")});
    EXPECT_EQ(seen.markers, std::vector<std::string>{"leave:Bob"});
    EXPECT_EQ(ReadThrough(catAgain, after).lines, (std::vector<std::string>{LeavingLine("Bob"), after}));
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann", "Cat"}));
}

}  // namespace
