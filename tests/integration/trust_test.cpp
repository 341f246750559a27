// Only a person speaks as themselves: the room seen from outside by someone who tries to enter,
// post or end a stream in another person's place (from another site, from the same address
// without the key, under a name that only looks like theirs), to drown the others out, or to
// forge the server's logs through what they post.
//
// "Nothing was posted" is shown without waiting: after a request that must post nothing, a
// genuine post follows, and the stream's next line must be exactly that one. "No stream was
// ended" is shown the same way: the stream still takes the genuine line.
#include "chat_fixture.h"
#include "web_client.h"

#include <chrono>
#include <unistd.h>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace chat;
using Clock = std::chrono::steady_clock;

// The refusals, as the room writes them.
const std::string kFromAnotherSitePage =
    fixture::StatusHeader("403 Forbidden") +
    "<html><h1>Refused</h1><p>This request came from a page of another site, so the room did not act on it.";
// The answer to a post under a name that is in use when the request lacks that name's key. A name
// that nobody holds gets NotInRoomReply instead.
const std::string kNameHeldPage =
    fixture::StatusHeader("403 Forbidden") +
    "<html><h1>Not posted</h1><p>This name is held by someone in the room, and this browser does not "
    "hold its key. <a href=\"login.html\" target=\"_top\">Enter under your own name</a>";

const std::string kMadeUpKey(32, 'a');  // well formed, and nobody's

// Headers that tell of a request from a page that is not one of the room's own.
struct Foreign {
    // Names the row in SCOPED_TRACE, so a failure inside a loop tells which request caused it.
    const char* what;
    std::string headers;
};
const std::vector<Foreign> kForeignRequests = {
    {"a browser's cross-site request", "Sec-Fetch-Site: cross-site\r\n"},
    {"a page of another site", "Origin: http://evil.example\r\n"},
    {"an opaque origin (sandboxed frame, file)", "Origin: null\r\n"},
    {"another port of the room's own host", "Origin: http://127.0.0.1:1\r\n"},
    {"another origin of the same site, as Chromium tells it", "Sec-Fetch-Site: same-site\r\n"},
    // A request that says two things cannot be believed in either.
    {"two Origin lines, the room's first", "Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n"},
    {"two Origin lines, both the room's", "Origin: http://127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"},
    {"two Sec-Fetch-Site lines", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"},
};
// What the room's own pages send, which must keep working.
const std::string kOwnPage = "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1\r\n";
// Browsers send "none" when the user starts the navigation, for example from the address bar or a
// bookmark, so no other page is behind the request.
const std::string kTypedAddress = "Sec-Fetch-Site: none\r\n";

// A request line and these header lines, and nothing else: no Host unless they give one.
std::string RawGet(const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

class TrustRoom : public ChatRoom {
protected:
    explicit TrustRoom(std::vector<std::string> args = {}, PageFiles pages = fixture::Pages())
        : ChatRoom(WithoutHistory(std::move(args)), std::move(pages)) {}

    // A genuine post by `user`; the stream's next line must be it, so nothing came before it.
    void ExpectNextLineIsGenuine(ChunkedStream& stream, const std::string& user) {
        // The counter gives "genuine1", "genuine2" and so on, so a line from an earlier check
        // cannot pass for this one. The stream must have been read up to date before the call: one
        // unread line makes the comparison fail.
        const std::string says = "genuine" + std::to_string(++genuine_);
        EXPECT_TRUE(Post(PostQuery(user, "says", "all", says)).data.starts_with(kHeader));
        EXPECT_EQ(NextLine(stream), ChatLine(user, "says", "all", says));
    }

    // The request for the user's stream with these headers, on a connection of its own.
    Client::Reply StreamRequest(const std::string& user, const std::string& headers, const std::string& from = {}) {
        // Reads the reply to its end, so it suits requests that are turned away. A stream that is
        // accepted stays open and is opened with OpenStream instead.
        return Get("/body.html?USER=" + user, from, headers);
    }

    // Asks for the banner without a USER, so tests compare it with BannerPage and an empty name.
    // The people appear in the order of their entry, which lets a test see a changed slot as well
    // as a missing name.
    std::string People() { return Get("/banner.html").data; }

private:
    int genuine_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Requests from another site's page

TEST_F(TrustRoom, EntryFromAnotherSiteEntersNoOne) {
    ASSERT_EQ(Enter("USER=alice").data, FramesPage("alice", ""));
    for (const Foreign& row : kForeignRequests) {
        SCOPED_TRACE(row.what);
        const Client::Reply reply = EnterWith("USER=mallory", {}, row.headers);
        EXPECT_EQ(reply.data, kFromAnotherSitePage);
        EXPECT_TRUE(reply.Eof());
    }
    // None of the five attempts may have left mallory in the list, even though each was answered
    // with a refusal.
    EXPECT_EQ(People(), BannerPage("", {"alice"}));
    // The room's own login page and a typed address still let people in.
    EXPECT_EQ(EnterWith("USER=bob", {}, kOwnPage).data, FramesPage("bob", ""));
    EXPECT_EQ(EnterWith("USER=carol", {}, kTypedAddress).data, FramesPage("carol", ""));
}

// The requests carry alice's valid key, so the foreign header is the one reason left to refuse
// them. Both an ordinary line and an entry line are tried, since they are different actions. The
// genuine post after each row covers the two refused ones before it.
TEST_F(TrustRoom, PostFromAnotherSitePostsNothingEvenWithTheKey) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    for (const Foreign& row : kForeignRequests) {
        SCOPED_TRACE(row.what);
        for (const std::string& query :
             {PostQuery("alice", "says", "all", "forged"), PostQuery("alice", "enters", "the+room", "forged")}) {
            const Client::Reply reply = PostWithout(query, {}, KeyHeader("alice") + row.headers);
            EXPECT_EQ(reply.data, kFromAnotherSitePage);
            EXPECT_TRUE(reply.Eof());
        }
        ExpectNextLineIsGenuine(stream, "alice");
    }
    // The same key with the room's own headers must still post; otherwise the refusals above could
    // come from a bad key.
    EXPECT_TRUE(PostWithout(PostQuery("alice", "says", "all", "own"), {}, KeyHeader("alice") + kOwnPage)
                    .data.starts_with(kHeader));
    EXPECT_EQ(NextLine(stream), ChatLine("alice", "says", "all", "own"));
}

TEST_F(TrustRoom, StreamRequestFromAnotherSiteEndsNoStream) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    for (const Foreign& row : kForeignRequests) {
        SCOPED_TRACE(row.what);
        const Client::Reply reply = StreamRequest("alice", KeyHeader("alice") + row.headers);
        // A refused stream request gets the redirect to the login page, not the 403 page that a
        // refused post gets. The test without a key further down expects the same reply.
        EXPECT_EQ(reply.data, fixture::kRedirect);
        EXPECT_TRUE(reply.Eof());
        ExpectNextLineIsGenuine(stream, "alice");
    }
}

// A browser without Fetch Metadata sends no Origin on a plain navigation; its Referer tells where
// the request came from (the room's pages send it to the room alone), and a page that holds it
// back cannot post or take a stream.
TEST_F(TrustRoom, WithoutFetchMetadataTheRefererMustBeTheRooms) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    struct Row {
        const char* what;
        std::string referer;  // whole header lines
        bool enters;          // a bookmark sends no Referer, so entering takes none
    };
    const Row refused[] = {
        {"a foreign Referer", "Referer: http://evil.example/chat.html\r\n", false},
        {"another port of the room's host", "Referer: http://127.0.0.1:1/banner.html\r\n", false},
        {"a Referer that is no address", "Referer: banner.html\r\n", false},
        {"two Referer lines", "Referer: http://127.0.0.1/\r\nReferer: http://evil.example/\r\n", false},
        {"no Referer", "", true},
    };
    const auto raw = [&](const std::string& path, const std::string& headers) {
        return RawGet(path, "Host: 127.0.0.1\r\n" + KeyHeader("alice") + headers);
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.what);
        const Client::Reply post = Request(raw("/banner.html?" + PostQuery("alice", "says", "all", "forged"), row.referer));
        EXPECT_EQ(post.data, kFromAnotherSitePage);
        EXPECT_EQ(Request(raw("/body.html?USER=alice", row.referer)).data, fixture::kRedirect);
        ExpectNextLineIsGenuine(stream, "alice");  // nothing posted, the stream goes on
        const Client::Reply entry = Request(RawGet("/frames.html?USER=mallory", "Host: 127.0.0.1\r\n" + row.referer));
        if (row.enters) {
            EXPECT_TRUE(entry.data.starts_with("HTTP/1.1 200 OK\r\n")) << entry.data.substr(0, 100);
        } else {
            EXPECT_EQ(entry.data, kFromAnotherSitePage);
        }
    }
    EXPECT_EQ(People(), BannerPage("", {"alice", "mallory"}));
    // The room's own page, under the name it was opened by.
    EXPECT_TRUE(Request(raw("/banner.html?" + PostQuery("alice", "says", "all", "own"),
                            "Referer: http://127.0.0.1/banner.html?USER=alice\r\n"))
                    .data.starts_with(kHeader));
    EXPECT_EQ(NextLine(stream), ChatLine("alice", "says", "all", "own"));
}

// ---------------------------------------------------------------------------------------------
// A request for another host name (DNS rebinding)

const std::string kForeignHostPage =
    fixture::StatusHeader("421 Misdirected Request") +
    "<html><h1>Not this room</h1><p>This request names a host that is not this room's, so the room did not "
    "answer it. Open the room at one of the addresses its host gives; a host name of its own is added with "
    "--host-name.";

std::string MachineName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A page of evil.example whose name now resolves to the room's address: to the browser it is
// same-origin with itself, so it sends a matching Origin, and it may carry a key it was given.
TEST_F(TrustRoom, ARebindingPageUnderItsOwnNameGetsNothingOnAnyRoute) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    const std::string evil = "evil.example:" + std::to_string(Port());
    const std::string rebound =
        "Host: " + evil + "\r\nOrigin: http://" + evil + "\r\nSec-Fetch-Site: same-origin\r\n" + KeyHeader("alice");
    const std::vector<std::string> paths = {"/", "/login.html", "/frames.html?USER=mallory", "/banner.html",
                                            "/banner.html?" + PostQuery("alice", "says", "all", "rebound"),
                                            "/body.html?USER=alice", "/nothing.html"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Client::Reply reply = Request(RawGet(path, rebound));
        EXPECT_EQ(reply.data, kForeignHostPage);
        EXPECT_TRUE(reply.Eof());
    }
    EXPECT_EQ(People(), BannerPage("", {"alice"})) << "nobody entered";
    ExpectNextLineIsGenuine(stream, "alice");  // nothing posted, and the stream goes on
}

TEST_F(TrustRoom, TheRoomsOwnNamesAreServedWhateverThePortAndOthersAreNot) {
    const std::string port = std::to_string(Port());
    const std::string served = kHeader + fixture::kLogin;
    const std::string twoHosts =
        fixture::StatusHeader("400 Bad Request") + "<html><h1>Bad request</h1><p>This request names its host twice.";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Host: localhost:" + port + "\r\n", served},
        {"Host: LocalHost.\r\n", served},
        {"Host: 127.0.0.1:" + port + "\r\n", served},
        {"Host: 127.0.0.1:1\r\n", served},  // a port forward may put another port there
        {"Host: [::1]:" + port + "\r\n", served},
        {"Host: " + MachineName() + ":" + port + "\r\n", served},
        {"Host: " + MachineName() + ".local\r\n", served},
        {"", served},  // HTTP/1.0 sends no Host; a browser always does
        {"Host: evil.example\r\n", kForeignHostPage},
        {"Host: localhost.evil.example:" + port + "\r\n", kForeignHostPage},
        {"Host: 127.0.0.1.evil.example\r\n", kForeignHostPage},
        {"Host: 10.255.255.254\r\n", kForeignHostPage},  // an address of some other machine
        {"Host: localhost\r\nHost: evil.example\r\n", twoHosts},
    };
    for (const auto& [host, reply] : rows) EXPECT_EQ(Request(RawGet("/login.html", host)).data, reply) << host;
}

class HostNamedRoom : public TrustRoom {
protected:
    HostNamedRoom() : TrustRoom({"--host-name", "Chat.Example.org"}) {}
};

// Behind a proxy the room is opened under the proxy's name, on the proxy's port.
TEST_F(HostNamedRoom, ANameGivenWithHostNameIsServedOnAnyPortAndTheStartLineSaysSo) {
    EXPECT_EQ(Request(RawGet("/login.html", "Host: chat.example.org:8443\r\n")).data, kHeader + fixture::kLogin);
    EXPECT_EQ(Request(RawGet("/login.html", "Host: CHAT.EXAMPLE.ORG\r\n")).data, kHeader + fixture::kLogin);
    EXPECT_EQ(Request(RawGet("/login.html", "Host: other.example.org\r\n")).data, kForeignHostPage);
    const std::string name = MachineName();
    EXPECT_TRUE(server.WaitForStderrLine("framechat: answers requests for localhost, " + name + ", " + name +
                                         ".local, chat.example.org and this machine's addresses (--host-name adds a "
                                         "name)"))
        << testing::PrintToString(server.StderrLines());
}

// ---------------------------------------------------------------------------------------------
// Another browser at the same address, without the key

TEST_F(TrustRoom, PostWithoutTheNamesKeyIsRefusedAndPostsNothing) {
    Enter("USER=alice");
    Enter("USER=bob");
    ChunkedStream stream = OpenStream("USER=alice");
    const std::string aliceKey = keys_.at("alice");
    // The cookie's name contains the port because browsers do not keep cookies apart by port: two
    // rooms on one host would otherwise overwrite each other's key.
    const std::string cookie = "Cookie: framechat_" + std::to_string(Port()) + "=";
    struct Row {
        const char* what;
        std::string user;
        std::string headers;
        std::string reply;
    };
    // The first five rows name alice, who is present, and must meet the same refusal however close
    // the key comes: substr(1) drops just its first character, and "framechat_1" carries the right
    // key under the wrong name. The last row sends a valid key for a name that nobody holds, which
    // gets a different answer.
    const std::vector<Row> rows = {
        {"no key", "alice", "", kNameHeldPage},
        {"a key of nobody", "alice", cookie + kMadeUpKey + "\r\n", kNameHeldPage},
        {"another person's key", "alice", KeyHeader("bob"), kNameHeldPage},
        {"the key under another room's cookie", "alice", "Cookie: framechat_1=" + aliceKey + "\r\n", kNameHeldPage},
        {"the key cut short", "alice", cookie + aliceKey.substr(1) + "\r\n", kNameHeldPage},
        {"a name nobody holds", "carol", KeyHeader("alice"), NotInRoomReply("carol", "carol")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Client::Reply reply = PostWithout(PostQuery(row.user, "says", "all", "forged"), {}, row.headers);
        EXPECT_EQ(reply.data, row.reply);
        EXPECT_TRUE(reply.Eof());
        // Run after every row, so that a forged line is reported under the row that let it
        // through.
        ExpectNextLineIsGenuine(stream, "alice");
    }
}

// A program on another port of the room's host can set a cookie of the room's name for a longer
// path, which the browser then sends first: the room reads every one, so the person's own key
// still speaks for them.
TEST_F(TrustRoom, EveryKeyCookieOfTheRoomsNameIsReadNotOnlyTheFirst) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    const std::string aliceKey = keys_.at("alice");
    const std::string name = "framechat_" + std::to_string(Port());
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"a tossed cookie first, in one line",
         "Cookie: " + name + "=" + kMadeUpKey + "." + std::string(32, 'b') + "; " + name + "=" + aliceKey + "\r\n"},
        {"a tossed cookie first, in a line of its own",
         "Cookie: " + name + "=" + kMadeUpKey + "\r\nCookie: other=1; " + name + "=" + aliceKey + "\r\n"},
        {"a tossed cookie of junk first", "Cookie: " + name + "=junk; " + name + "=" + aliceKey + "\r\n"},
    };
    for (const auto& [what, headers] : rows) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(PostWithout(PostQuery("alice", "says", "all", "a+tossed"), {}, headers).data.starts_with(kHeader));
        EXPECT_EQ(NextLine(stream), ChatLine("alice", "says", "all", "a tossed"));
        // Entering again under the name takes it back with the same key.
        EXPECT_TRUE(EnterWith("USER=alice", {}, headers).data.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(keys_.at("alice"), aliceKey);
    }
}

TEST_F(TrustRoom, StreamRequestWithoutTheKeyIsRedirectedAndTheHoldersStreamGoesOn) {
    Enter("USER=alice");
    Enter("USER=bob");
    ChunkedStream stream = OpenStream("USER=alice");
    const std::string cookie = "Cookie: framechat_" + std::to_string(Port()) + "=";
    // No cookie, a well-formed key of nobody, and the key of another person who is present. In all
    // three cases alice's open stream must go on, because opening a stream for a name would
    // otherwise be a way to cut its holder off.
    for (const std::string& headers : {std::string(), cookie + kMadeUpKey + "\r\n", KeyHeader("bob")}) {
        SCOPED_TRACE(headers);
        const Client::Reply reply = StreamRequest("alice", headers);
        EXPECT_EQ(reply.data, fixture::kRedirect);
        EXPECT_TRUE(reply.Eof());
        ExpectNextLineIsGenuine(stream, "alice");
    }
}

// The key alone decides who alice is, not the address: a post and a new stream from kSecond work
// like those from the first address. After the second stream is opened, the genuine line is
// expected there.
TEST_F(TrustRoom, TheKeyPostsAndOpensTheStreamFromAnotherAddress) {
    Enter("USER=alice");
    ChunkedStream stream = OpenStream("USER=alice");
    EXPECT_EQ(Post(PostQuery("alice", "says", "all", "moved"), kSecond).data, BannerPage("alice", {"alice"}));
    EXPECT_EQ(NextLine(stream), ChatLine("alice", "says", "all", "moved"));
    ChunkedStream moved = OpenStream("USER=alice", kSecond);
    ExpectNextLineIsGenuine(moved, "alice");
}

// ---------------------------------------------------------------------------------------------
// A reload

TEST_F(TrustRoom, ReloadKeepsTheSlotAndNameAndPostsNoSecondEntryLine) {
    const std::string entry = PostQuery("alice", "enters", "the+room", "hi");
    ASSERT_EQ(Enter("USER=alice&SAYS=hi").data, FramesPage("alice", "hi"));
    ASSERT_EQ(Enter("USER=bob").data, FramesPage("bob", ""));
    ChunkedStream stream = OpenStream("USER=alice");
    // The stream is opened before the entry is posted, so the entry line is the first one it
    // delivers.
    EXPECT_EQ(Post(entry).data, BannerPage("alice", {"alice", "bob"}));
    EXPECT_EQ(NextLine(stream), ChatLine("alice", "enters", "the room", "hi"));

    const std::string key = keys_.at("alice");
    // EnterAgain sends the name's key along, which sets a reload apart from a second person asking
    // for a taken name. The stored key is compared afterwards because a new one would lock out
    // frames that still use the old.
    EXPECT_EQ(EnterAgain("USER=alice&SAYS=hi").data, FramesPage("alice", "hi"));
    EXPECT_EQ(keys_.at("alice"), key) << "a reload keeps the key it came with";
    // Still before bob: the same slot.
    EXPECT_EQ(People(), BannerPage("", {"alice", "bob"}));
    // The reloaded frameset's banner and body frames.
    EXPECT_EQ(Post(entry).data, BannerPage("alice", {"alice", "bob"}));
    ChunkedStream reloaded = OpenStream("USER=alice");
    // The first line read from the reopened stream must be the genuine post, not another "enters"
    // line for the entry sent just before.
    ExpectNextLineIsGenuine(reloaded, "alice");
}

// ---------------------------------------------------------------------------------------------
// The name grace

class NameGrace : public TrustRoom {
protected:
    // Both tests below depend on these 600 ms. The first must get through its refused entries and
    // the return before they run out; the second polls until they have. A much smaller value would
    // make the first one fail on a slow machine.
    NameGrace() : TrustRoom({"--name-grace-ms", "600"}) {}

    // Opens the user's stream and lets it go, as a closed tab does.
    void LeaveTheRoom(const std::string& user) {
        ChunkedStream stream = OpenStream("USER=" + user);
        stream.Close();
    }
};

TEST_F(NameGrace, GoneStreamsNameIsHeldForItsHolderOnly) {
    ASSERT_EQ(Enter("USER=alice").data, FramesPage("alice", ""));
    LeaveTheRoom("alice");
    // Listed, whether or not the server has seen her stream go yet.
    const std::string people = People();
    EXPECT_TRUE(people == BannerPage("", {"alice"}) || people == BannerPageWithAway("", {"alice"}, "alice")) << people;
    for (const char* name : {"alice", "Alice"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Enter(std::string("USER=") + name).data, kNameHeldSorry);
    }
    EXPECT_EQ(EnterAgain("USER=alice").data, FramesPage("alice", ""));
    ChunkedStream back = OpenStream("USER=alice");
    ExpectNextLineIsGenuine(back, "alice");
}

TEST_F(NameGrace, NameIsFreeForANewcomerAfterTheGrace) {
    ASSERT_EQ(Enter("USER=alice").data, FramesPage("alice", ""));
    LeaveTheRoom("alice");
    const std::string formerKey = KeyHeader("alice");
    ASSERT_TRUE(Eventually([&] {
        const std::string reply = Enter("USER=alice").data;
        EXPECT_TRUE(reply == FramesPage("alice", "") || reply == kNameHeldSorry) << reply;
        return reply == FramesPage("alice", "");
    })) << "the name was never let go";
    EXPECT_EQ(People(), BannerPage("", {"alice"}));
    // The one who left has lost the name to the newcomer.
    EXPECT_EQ(PostWithout(PostQuery("alice", "says", "all", "old"), {}, formerKey).data, kNameHeldPage);
    EXPECT_EQ(EnterWith("USER=alice", {}, formerKey).data, kNameHeldSorry);
}

// ---------------------------------------------------------------------------------------------
// Names that look like another's

TEST_F(TrustRoom, NameThatLooksLikeAPresentOneIsRefused) {
    for (const char* name : {"Bob", "Jos%C3%A9", "oscar", "grace"}) ASSERT_EQ(Enter(std::string("USER=") + name).data, FramesPage(name, ""));
    struct Row {
        const char* what;
        std::string name;  // as a browser sends it
        bool held;  // the name reads as one present (409), rather than breaking a rule (200)
    };
    const std::vector<Row> rows = {
        {"letter case", "bob", true},
        {"zero width space", "Bo%E2%80%8Bb", false},
        {"word joiner", "Bo%E2%81%A0b", false},
        {"byte order mark", "%EF%BB%BFBob", false},
        {"zero width joiner", "Bo%E2%80%8Db", false},
        {"soft hyphen", "Bo%C2%ADb", false},
        {"Hangul filler", "Bob%E3%85%A4", true},
        {"braille blank", "Bob%E2%A0%80", true},
        {"NUL", "Bob%00", false},
        {"trailing no-break space", "Bob%C2%A0", true},
        {"decomposed accent", "Jose%CC%81", true},
        {"Cyrillic letters", "%D0%BEs%D1%81%D0%B0r", false},
        {"right-to-left override", "%E2%80%AEecarg", false},
        {"fullwidth letters", "%EF%BC%A2%EF%BD%8F%EF%BD%82", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Client::Reply reply = Enter("USER=" + row.name);
        EXPECT_EQ(reply.data, row.held ? kNameHeldSorry : kSorryPage);
        EXPECT_TRUE(reply.Eof());
    }
    EXPECT_EQ(People(), BannerPage("", {"Bob", "Jos\xC3\xA9", "oscar", "grace"}));
}

// The counterpart of the test above: one differing letter makes a different name. It guards
// against a comparison so loose that ordinary similar names are refused.
TEST_F(TrustRoom, NameThatOnlyResemblesAPresentOneIsLetIn) {
    ASSERT_EQ(Enter("USER=Anne").data, FramesPage("Anne", ""));
    EXPECT_EQ(Enter("USER=Anna").data, FramesPage("Anna", ""));
    EXPECT_EQ(People(), BannerPage("", {"Anne", "Anna"}));
}

// ---------------------------------------------------------------------------------------------
// A flood

PageFiles PagesWithStatus() {
    PageFiles pages = fixture::Pages();
    // Appends to the fixture's banner page, so that a reply shows the status text in brackets,
    // empty or not.
    pages["banner.html"] += "status=[%STATUS%]\n";
    return pages;
}

class Flood : public TrustRoom {
protected:
    // These two must stay equal to the numbers in the option strings below, since the bounds in
    // the test are worked out from them.
    static constexpr double kRate = 5;
    static constexpr int kBurst = 10;
    Flood() : TrustRoom({"--post-rate", "5", "--post-burst", "10"}, PagesWithStatus()) {}

    // The added line must match the one PagesWithStatus puts into the template, with the status
    // filled in. The three names are fixed, so the test has to let U1, U2 and U3 in first, in that
    // order.
    static std::string Banner(const std::string& user, const std::string& status) {
        return BannerPage(user, {"U1", "U2", "U3"}) + "status=[" + status + "]\n";
    }
};

TEST_F(Flood, FlooderIsSlowedDownAndDelaysNoOneElse) {
    constexpr int kFloodLines = 40;
    constexpr int kSteadyLines = 10;
    for (const char* name : {"U1", "U2", "U3"}) ASSERT_EQ(Enter(std::string("USER=") + name).data, FramesPage(name, ""));
    ChunkedStream reader = OpenStream("USER=U3");
    const std::string floodKey = KeyHeader("U1");
    const std::string steadyKey = KeyHeader("U2");

    std::vector<Client::Reply> flood(kFloodLines);
    Clock::duration floodTime{};
    std::thread flooder([&] {
        const auto start = Clock::now();
        for (int n = 1; n <= kFloodLines; ++n)
            flood[size_t(n - 1)] = Get("/banner.html?" + PostQuery("U1", "says", "all", std::to_string(n)), {}, floodKey);
        floodTime = Clock::now() - start;
    });
    std::vector<Client::Reply> steady;
    for (int n = 1; n <= kSteadyLines; ++n) {
        steady.push_back(Get("/banner.html?" + PostQuery("U2", "says", "all", std::to_string(n)), {}, steadyKey));
        std::this_thread::sleep_for(100ms);
    }
    flooder.join();

    for (const Client::Reply& reply : steady) EXPECT_EQ(reply.data, Banner("U2", ""));
    std::vector<int> posted;
    for (int n = 1; n <= kFloodLines; ++n) {
        const std::string& reply = flood[size_t(n - 1)].data;
        if (reply == Banner("U1", "")) {
            posted.push_back(n);
        } else {
            std::string refused = fixture::StatusHeader("429 Too Many Requests");
            refused.insert(refused.size() - 2, "Retry-After: 1\r\n");  // a line comes free within 1/5 s
            EXPECT_EQ(reply, refused + Banner("U1", "slow down").substr(kHeader.size())) << "line " << n;
        }
    }
    const double seconds = std::chrono::duration<double>(floodTime).count();
    EXPECT_GE(posted.size(), size_t(kBurst)) << "a burst must go through at once";
    EXPECT_LE(double(posted.size()), kBurst + kRate * seconds + 1) << "in " << seconds << " s";

    // The reader sees every steady line in order, and of the flood only what was posted.
    std::map<int, std::vector<int>> seen;
    for (size_t i = 0; i < posted.size() + kSteadyLines; ++i) {
        const std::string line = NextLine(reader);
        const auto numbers = Numbered(line);
        ASSERT_TRUE(numbers) << line;
        seen[numbers->first].push_back(numbers->second);
    }
    std::vector<int> steadyOrder(kSteadyLines);
    for (int n = 1; n <= kSteadyLines; ++n) steadyOrder[size_t(n - 1)] = n;
    EXPECT_EQ(seen[2], steadyOrder);
    EXPECT_EQ(seen[1], posted);
    ExpectNextLineIsGenuine(reader, "U3");
}

// ---------------------------------------------------------------------------------------------
// Many names from one address

class NamesFromOneAddress : public TrustRoom {
protected:
    static constexpr int kNames = 5;
    static constexpr double kRate = 10;
    static constexpr int kBurst = 20;
    NamesFromOneAddress()
        : TrustRoom({"--names-per-address", "5", "--address-post-rate", "10", "--address-post-burst", "20"},
                    PagesWithStatus()) {}
};

TEST_F(NamesFromOneAddress, HoldAtMostTheirShareOfNamesAndPostAtTheAddresssRate) {
    for (int n = 1; n <= kNames; ++n)
        ASSERT_EQ(Enter("USER=U" + std::to_string(n)).data, FramesPage("U" + std::to_string(n), ""));
    // A name whose stream has gone is held through the grace, and still counts.
    OpenStream("USER=U5").Close();
    const Client::Reply sixth = Enter("USER=U6");
    EXPECT_EQ(StatusOf(sixth.data), "HTTP/1.1 429 Too Many Requests");
    EXPECT_TRUE(IsSorry(sixth.data));
    EXPECT_EQ(RetryAfterOf(sixth.data), 30) << "a quarter of the name grace";
    ASSERT_EQ(Enter("USER=V1", kSecond).data, FramesPage("V1", "")) << "another address has its own share";
    ChunkedStream reader = OpenStream("USER=V1", kSecond);

    // The flood: the address's names take turns, each far below its own share of lines.
    constexpr int kFloodLines = 60;
    std::vector<std::string> replies;
    const auto start = Clock::now();
    for (int n = 0; n < kFloodLines; ++n) {
        const std::string user = "U" + std::to_string(n % (kNames - 1) + 1);
        replies.push_back(Post(PostQuery(user, "says", "all", std::to_string(n))).data);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int posted = 0;
    for (const std::string& reply : replies) {
        if (reply.starts_with(kHeader)) {
            ++posted;
            continue;
        }
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 429 Too Many Requests");
        EXPECT_EQ(RetryAfterOf(reply), 1) << "a line comes free within a tenth of a second";
    }
    EXPECT_GE(posted, kBurst);
    EXPECT_LE(double(posted), kBurst + kRate * seconds + 1) << "in " << seconds << " s";
    // The other address posts at once, and its reader got only what was posted, in order.
    for (int n = 0; n < posted; ++n) ASSERT_TRUE(Numbered(NextLine(reader))) << n;
    EXPECT_TRUE(Post(PostQuery("V1", "says", "all", "mine"), kSecond).data.starts_with(kHeader));
    EXPECT_EQ(NextLine(reader), ChatLine("V1", "says", "all", "mine"));
}

// ---------------------------------------------------------------------------------------------
// Registrations from one address

class RegistrationRate : public TrustRoom {
protected:
    RegistrationRate() : TrustRoom({"--registrations-per-minute", "3"}) {}
};

TEST_F(RegistrationRate, AnAddressEntersAtMostItsShareAMinute) {
    enum class Key { None, Own, MadeUp };
    struct Step {
        const char* what;
        std::string name;
        std::string from;
        Key key;
        std::string status;  // of the reply: 200 is the frameset
    };
    const std::vector<Step> steps = {
        {"first", "U1", "", Key::None, "200"},
        {"second", "U2", "", Key::None, "200"},
        {"a taken name uses up nothing", "U1", "", Key::None, "409"},
        {"third", "U3", "", Key::None, "200"},
        {"fourth", "U4", "", Key::None, "429"},
        {"from another address", "U4", kSecond, Key::None, "200"},
        {"a reload is no new person", "U1", "", Key::Own, "200"},
        // After a restart without a store, a browser's key names nobody: it is a page coming back.
        {"a page coming back with a key of the room's cookie", "U5", "", Key::MadeUp, "200"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string query = "USER=" + step.name;
        const std::string madeUp = "Cookie: framechat_" + std::to_string(Port()) + "=" + kMadeUpKey + "\r\n";
        const Client::Reply reply = step.key == Key::Own      ? EnterAgain(query, step.from)
                                    : step.key == Key::MadeUp ? EnterWith(query, step.from, madeUp)
                                                              : Enter(query, step.from);
        EXPECT_EQ(StatusOf(reply.data).substr(9, 3), step.status);
        if (step.status == "200") {
            EXPECT_EQ(reply.data, FramesPage(step.name, ""));
        } else {
            EXPECT_TRUE(IsSorry(reply.data)) << reply.data;
            // One more comes free every 20 s.
            const int retry = RetryAfterOf(reply.data);
            if (step.status == "429") {
                EXPECT_TRUE(retry >= 19 && retry <= 20) << retry;
            } else {
                EXPECT_EQ(retry, 0) << "a held name does not come free by waiting";
            }
        }
    }
    EXPECT_EQ(People(), BannerPage("", {"U1", "U2", "U3", "U4", "U5"}));
}

// ---------------------------------------------------------------------------------------------
// Pages coming back

// 200 pages behind two routers, each with its key, come back to a room restarted without a store
// (so it knows none of them) under the default limits but for a cap of 90 names an address: the
// entries are no new people, so the rate lets every page in up to the cap, and the cap's
// refusals say when to ask again. No page is told that its name is someone else's.
TEST_F(ChatRoom, PagesComingBackAfterARestartWithoutAStoreAreLetInUpToTheCap) {
    constexpr int kPages = 200;
    constexpr int kCap = 90;
    const auto from = [](int page) { return page % 2 ? std::string(kSecond) : std::string(); };
    const auto name = [](int page) { return "P" + std::to_string(page); };
    for (int page = 0; page < kPages; ++page)
        ASSERT_EQ(Enter("USER=" + name(page), from(page)).data, FramesPage(name(page), ""));
    ASSERT_EQ(server.Stop(), 0);

    ServerProcess back(fixture::Pages(), {"--names-per-address", std::to_string(kCap)}, Port());
    std::string error;
    ASSERT_TRUE(back.Start(error)) << error;
    std::map<std::string, int> statuses;
    std::map<std::string, int> perAddress;
    for (int page = 0; page < kPages; ++page) {
        std::string reply =
            Exchange(back.Port(), fixture::Get("/frames.html?USER=" + name(page), KeyHeader(name(page))), from(page)).data;
        TakeKey(reply);
        const std::string status = StatusOf(reply);
        ++statuses[status];
        if (reply == FramesPage(name(page), "")) {
            ++perAddress[from(page)];
            continue;
        }
        EXPECT_EQ(status, "HTTP/1.1 429 Too Many Requests") << name(page);
        EXPECT_TRUE(IsSorry(reply)) << name(page);
        EXPECT_GE(RetryAfterOf(reply), 1) << name(page);
    }
    EXPECT_EQ(perAddress[""], kCap);
    EXPECT_EQ(perAddress[kSecond], kCap);
    EXPECT_EQ(statuses["HTTP/1.1 429 Too Many Requests"], kPages - 2 * kCap);
    EXPECT_EQ(statuses.count("HTTP/1.1 409 Conflict"), 0u);
    EXPECT_EQ(back.Stop(), 0);
}

// One browser under nine names: its cookie holds eight keys, and the one it lets go is of a name
// whose stream has gone, not of the first name, whose tab still reads and posts.
TEST_F(ChatRoom, TheNinthNameInABrowserPushesOutTheKeyOfANameThatHasGone) {
    WebClient browser(Port());
    std::vector<ChunkedStream> tabs;
    for (int n = 1; n <= 8; ++n) {
        const std::string user = "N" + std::to_string(n);
        ASSERT_EQ(browser.Get("/frames.html?USER=" + user).status, "HTTP/1.1 200 OK") << user;
        std::optional<ChunkedStream> tab = browser.OpenStream("/body.html?USER=" + user);
        ASSERT_TRUE(tab) << user;
        if (n != 5) tabs.push_back(std::move(*tab));  // N5's tab is closed
    }
    // The room has seen N5's stream close once it shows N5 away.
    ASSERT_TRUE(Eventually([&] {
        return browser.Get("/banner.html").body.find("<option class=\"away\" value=\"N5\">") != std::string::npos;
    })) << "N5's stream was never seen to close";
    ASSERT_EQ(browser.Get("/banner.html?" + PostQuery("N1", "says", "all", "x")).status, "HTTP/1.1 200 OK");
    ASSERT_EQ(browser.Get("/frames.html?USER=N9").status, "HTTP/1.1 200 OK");
    for (int n = 1; n <= 9; ++n) {
        const std::string user = "N" + std::to_string(n);
        SCOPED_TRACE(user);
        const WebClient::Reply post = browser.Get("/banner.html?" + PostQuery(user, "says", "all", "hello"));
        EXPECT_EQ(post.status, n == 5 ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 200 OK");
    }
}

// ---------------------------------------------------------------------------------------------
// Forged log lines

class TracedRoom : public TrustRoom {
protected:
    TracedRoom() : TrustRoom({"--trace"}) {}
};

// What a terminal or a log viewer could take for more than text: a raw control byte (the line end
// aside), DEL, a C1 control in UTF-8, or a right-to-left override. Empty when there is none.
std::string ForgingByte(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // Converted first because char may be signed: bytes from 0x80 up would then be negative
        // and count as control bytes in the comparison with 0x20.
        const auto b = static_cast<unsigned char>(line[i]);
        // TakeLines cuts at "\n" and leaves a "\r" before it in place, so one is allowed as the
        // last byte. Anywhere else it could move the cursor back over text already shown.
        const bool lineEnd = b == '\r' && i + 1 == line.size();
        // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8. The mask keeps the top
        // three bits: 9B gives 80 and is caught, while A0, the no-break space, gives A0 and
        // passes.
        const bool c1 = b == 0xC2 && i + 1 < line.size() && (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0x80;
        if ((b < 0x20 && !lineEnd) || b == 0x7F || c1 || line.substr(i).starts_with("\xE2\x80\xAE"))
            return "byte " + std::to_string(b) + " at " + std::to_string(i);
    }
    return {};
}

TEST_F(TracedRoom, ForgedValuesReachNoLogAndNoStreamAsControls) {
    const std::string forged = "x%0ay%0dz%1b]0;title%07w%C2%9Bv%E2%80%AEu%00t";
    const std::string cleaned = "xyz]0;titlewvut";
    const std::string everywhere = "&ACTION=" + forged + "&WHOTO=" + forged + "&SAYS=" + forged;
    EXPECT_EQ(Enter("USER=" + forged + everywhere).data, kSorryPage);
    ASSERT_FALSE(IsSorry(Enter("USER=eve" + everywhere).data));
    ChunkedStream stream = OpenStream("USER=eve");
    EXPECT_EQ(PostWithout("USER=" + forged + everywhere).data, NotInRoomReply(forged, cleaned));
    EXPECT_EQ(Post("USER=eve" + everywhere).data, BannerPage("eve", {"eve"}));

    const std::string line = NextLine(stream);
    EXPECT_EQ(line, ChatLine("eve", cleaned, cleaned, cleaned));
    ASSERT_TRUE(line.ends_with(kLineEnd));
    EXPECT_EQ(ForgingByte(line.substr(0, line.size() - kLineEnd.size())), "") << line;

    const std::regex postLog(R"(post: \d+ - 127\.0\.0\.1)");
    EXPECT_TRUE(server.WaitForStdoutLines(
        [&](const std::string& logged) { return std::regex_match(logged, postLog); }, 1));
    ASSERT_EQ(server.Stop(), 0);  // everything it logged has been read
    size_t posts = 0;
    const std::vector<std::pair<std::string, std::vector<std::string>>> logs = {
        {"stdout", server.StdoutLines()}, {"stderr", server.StderrLines()}};
    for (const auto& [name, lines] : logs) {
        for (const std::string& logged : lines) {
            EXPECT_EQ(ForgingByte(logged), "") << name << ": " << logged;
            if (logged.starts_with("post: ")) {
                ++posts;
                EXPECT_TRUE(std::regex_match(logged, postLog)) << logged;
            }
        }
    }
    EXPECT_EQ(posts, 1u);
}

}  // namespace
