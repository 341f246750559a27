// The host's controls, black-box: the host link and its session, what a wrong key, another site's
// page and a stale session can do (nothing), and each action as a row of one table that checks
// what the person concerned, another person and a newcomer then see and can do. A removed
// person's browser is refused on every route until the ban ends, and a deleted line leaves the
// streams that showed it, the history and the transcript.
#include "chat_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace chat;
namespace fs = std::filesystem;

// A host page of the fixture's kind: its sections, one a line.
const std::string kHostPage = "host count=[%COUNT%]\npeople=[%PEOPLE%]\nbans=[%BANS%]\nlines=[%LINES%]\n";

// Starts from the fixture's own pages and replaces or adds the two the host tests read. The
// templates are this short so that a test can compare a whole body, final newline included, with
// one literal.
PageFiles HostPages() {
    PageFiles pages = fixture::Pages();
    pages["host.html"] = kHostPage;
    pages["join.html"] = "join [%ADDRESS%] %QR% count=[%COUNT%]\n";
    return pages;
}

// Both constants are complete header lines with their closing CRLF, so they can be appended
// straight to HostCookie() or passed alone as a request's headers.
const std::string kCrossSite = "Sec-Fetch-Site: cross-site\r\n";
const std::string kOtherOrigin = "Origin: http://elsewhere.example\r\n";

// Searches for the name between a CRLF and ": ", so text inside another value or in the status
// line does not count, and a match after the blank line belongs to the body and is dropped. The
// name is matched with its case. An absent header gives an empty string, which tests use to assert
// that no cookie was set.
std::string HeaderLine(const std::string& reply, const std::string& name) {
    const size_t end = reply.find("\r\n\r\n");
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > end) return {};
    // Skips the CRLF, the name and the colon with its space: for Location that is 2 + 8 + 2 = 12
    // characters past the match. The value then runs to the next CRLF, which for the last header
    // is the first half of the blank line.
    const size_t start = at + 2 + name.size() + 2;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

// A reply with no CRLF comes back whole and an empty one stays empty, so a broken connection shows
// up as a failed comparison and not as an exception.
std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class Host : public ChatRoom {
protected:
    // The arguments are taken by value and moved on, so derived fixtures can pass a braced list of
    // the options they add.
    explicit Host(std::vector<std::string> args = {}) : ChatRoom(WithHistory(std::move(args)), HostPages()) {}

    // Static because it runs while the base class is still being built, when no member of this
    // object may be used yet. The history option goes in front, so a derived fixture's options
    // follow it on the command line.
    static std::vector<std::string> WithHistory(std::vector<std::string> args) {
        args.insert(args.begin(), {"--history", "10"});
        return args;
    }

    // The key of the host link this start printed, or of the file it names.
    std::string HostKey() {
        const std::string link = server.HostLink();
        // The dots and the question mark are escaped because this text becomes part of a regular
        // expression. The port is the one this server listens on, so a link for another port does
        // not match.
        const std::string start = "^host: http://127\\.0\\.0\\.1:" + std::to_string(Port()) + "/host\\.html\\?key=";
        // The link comes in two forms: with the key itself, 32 lower-case hex digits at the end of
        // the line, or with an ellipsis and the path of the file that holds the key. One of them
        // has to match; if neither does, the failure is recorded and the caller gets an empty key.
        const std::smatch found = Match(link, start + "([0-9a-f]{32})$");
        const std::smatch kept = Match(link, start + "… \\(the key is in (.*)\\)$");
        EXPECT_FALSE(found.empty() && kept.empty()) << link;
        if (!found.empty()) return found[1].str();
        std::string key;
        if (!kept.empty()) std::getline(std::ifstream(kept[1].str()), key);
        return key;
    }
    // The result holds iterators into the text, not copies, so the text must be a named string
    // that outlives it; passing a temporary and reading a group later would read freed memory. The
    // search matches anywhere in the text, so a pattern that must cover the whole of it brings its
    // own ^ and $.
    static std::smatch Match(const std::string& text, const std::string& pattern) {
        std::smatch found;
        std::regex_search(text, found, std::regex(pattern));
        return found;
    }

    // Opens the host link; the session's cookie is kept for HostGet.
    Client::Reply OpenHostLink(const std::string& key, const std::string& headers = {}) {
        Client::Reply reply = Get("/host.html?key=" + key, {}, headers);
        const std::string cookie = HeaderLine(reply.data, "Set-Cookie");
        // Keeps the part before the first semicolon, the name=value pair a browser would send
        // back. A reply that sets no cookie leaves the earlier session in place, so a test can try
        // a wrong key and go on as host.
        if (!cookie.empty()) session_ = cookie.substr(0, cookie.find(';'));
        return reply;
    }
    // A failed ASSERT returns from this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void BecomeHost() {
        const Client::Reply reply = OpenHostLink(HostKey());
        ASSERT_EQ(StatusOf(reply.data), "HTTP/1.1 303 See Other") << reply.data;
    }
    std::string HostCookie() const { return "Cookie: " + session_ + "\r\n"; }
    // Further headers are appended after the cookie line, so they must be whole lines ending in
    // CRLF.
    Client::Reply HostGet(const std::string& path, const std::string& headers = {}) {
        return Get(path, {}, HostCookie() + headers);
    }
    // An action of the host view; it must be answered with a 303 back to the view.
    void Act(const std::string& query) {
        // The query is sent as it stands, so callers encode it themselves, as in text=hello or
        // name=The+teacher. An action expected to be refused goes through HostGet instead, because
        // anything but a 303 is a failure here.
        const Client::Reply reply = HostGet("/host-do.html?" + query);
        EXPECT_EQ(StatusOf(reply.data), "HTTP/1.1 303 See Other") << query << "\n" << reply.data;
        EXPECT_EQ(HeaderLine(reply.data, "Location"), "host.html");
    }
    // The slot number the view gives `name`, for the actions on a person.
    std::string Who(const std::string& name) {
        const std::string view = HostGet("/host.html").data;
        // Takes the number from the form in the page, where the slot field stands directly before
        // the name field; that adjacency ties the number to the right person. If the view gives
        // slot 3 to Ann, the result is who=3&name=Ann. The name goes into the pattern unescaped,
        // so it must have no characters special to a regular expression.
        const std::smatch found =
            Match(view, "name=who value=\"(\\d+)\"><input type=hidden name=name value=\"" + name + "\"");
        EXPECT_FALSE(found.empty()) << name << " is not in the view:\n" << view;
        return found.empty() ? std::string() : "who=" + found[1].str() + "&name=" + name;
    }

    // Ann (from the second address) and Bob enter and read their streams.
    void AnnAndBobIn() {
        // Each stream is opened after its owner's entry has been checked. A failed entry returns
        // early and leaves the optionals empty, so a test that goes on to dereference them must
        // wrap this call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Enter("USER=Ann", kSecond).data, FramesPage("Ann", ""));
        ann_.emplace(OpenStream("USER=Ann", kSecond));
        ASSERT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
        bob_.emplace(OpenStream("USER=Bob"));
    }
    // The words go into the query as given, so a space is written as a plus: take+back is read on
    // the streams as "take back". The reply is returned because several tests expect a refusal.
    Client::Reply AnnSays(const std::string& says) { return Post(PostQuery("Ann", "says", "all", says), kSecond); }
    Client::Reply BobSays(const std::string& says) { return Post(PostQuery("Bob", "says", "all", says)); }

    // The session cookie as a name=value pair, empty until a host link has been accepted.
    std::string session_;
    // Optional because a stream can be opened only once the server runs and the person has
    // entered, which is later than the fixture's construction.
    std::optional<ChunkedStream> ann_, bob_;
};

TEST_F(Host, TheHostLinkGivesASessionCookieAndRedirectsWithoutTheKey) {
    const std::string key = HostKey();
    EXPECT_EQ(StatusOf(Get("/host.html").data), "HTTP/1.1 403 Forbidden") << "no session yet";
    const Client::Reply reply = OpenHostLink(key);
    EXPECT_EQ(StatusOf(reply.data), "HTTP/1.1 303 See Other");
    EXPECT_EQ(HeaderLine(reply.data, "Location"), "host.html");
    EXPECT_EQ(HeaderLine(reply.data, "Cache-Control"), "no-store");
    const std::string cookie = HeaderLine(reply.data, "Set-Cookie");
    // The pattern is anchored at both ends, so an attribute added to the cookie or dropped from it
    // fails here. Browsers do not keep cookies apart by port, so with the port in the name two
    // servers on one machine do not overwrite each other's session.
    EXPECT_TRUE(Match(cookie, "^framechat_host_" + std::to_string(Port()) +
                                  "=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict$")
                    .size())
        << cookie;
    EXPECT_EQ(cookie.find(key), std::string::npos) << "the cookie holds a session, not the key";
    const Client::Reply view = HostGet("/host.html");
    // The body begins four characters after the start of the blank line's CRLF CRLF. Comparing it
    // whole shows that each section has its own text for the empty case.
    EXPECT_EQ(view.data.substr(view.data.find("\r\n\r\n") + 4),
              "host count=[0]\npeople=[<p>Nobody is in the room yet.</p>]\nbans=[<p>Nobody is removed.</p>]\n"
              "lines=[<p>No lines yet.</p>]\n");
    // The key opens a second session as well; both are the host's.
    const std::string first = session_;
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    EXPECT_NE(session_, first);
    for (const std::string& session : {first, session_})
        EXPECT_EQ(StatusOf(Get("/host.html", {}, "Cookie: " + session + "\r\n").data), "HTTP/1.1 200 OK");
}

// Each of these leaves the room as it was: no session, no action, nothing logged as done.
TEST_F(Host, WrongKeysOtherSitesAndUnknownSessionsDoNothing) {
    const std::string key = HostKey();
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    struct Row {
        const char* name;
        std::string path;
        std::string headers;
        std::string status;
    };
    // The cookie has the right name and the right form, 32 hex digits, so the value is the one
    // thing wrong with it and a refusal cannot come from a parsing error.
    const std::string fakeSession = "Cookie: framechat_host_" + std::to_string(Port()) + "=" + std::string(32, 'a') + "\r\n";
    // The rows with a foreign header carry the real key or a valid session, so the header alone
    // must cause the refusal. The rows without a session ask for pages the host could otherwise
    // read.
    const Row rows[] = {
        {"a wrong key", "/host.html?key=" + std::string(32, '0'), "", "HTTP/1.1 403 Forbidden"},
        {"a key that is no key", "/host.html?key=%3Cscript%3E", "", "HTTP/1.1 403 Forbidden"},
        {"the key from another site's page", "/host.html?key=" + key, kCrossSite, "HTTP/1.1 403 Forbidden"},
        {"the key with another origin", "/host.html?key=" + key, kOtherOrigin, "HTTP/1.1 403 Forbidden"},
        {"an action from another site's page", "/host-do.html?do=lock", HostCookie() + kCrossSite,
         "HTTP/1.1 403 Forbidden"},
        {"an action with another origin", "/host-do.html?do=lock", HostCookie() + kOtherOrigin, "HTTP/1.1 403 Forbidden"},
        {"an action under an unknown session", "/host-do.html?do=lock", fakeSession, "HTTP/1.1 403 Forbidden"},
        {"the view under an unknown session", "/host.html", fakeSession, "HTTP/1.1 403 Forbidden"},
        {"the join screen without a session", "/join.html", "", "HTTP/1.1 403 Forbidden"},
        {"the host's stream without a session", "/host-events.html", "", "HTTP/1.1 403 Forbidden"},
    };
    for (const Row& row : rows) {
        const Client::Reply reply = Get(row.path, {}, row.headers);
        EXPECT_EQ(StatusOf(reply.data), row.status) << row.name;
        EXPECT_EQ(HeaderLine(reply.data, "Set-Cookie"), "") << row.name;
    }
    // A locked room puts a notice above the login form, so an exact match with the plain page
    // shows that none of the lock requests took effect.
    EXPECT_EQ(Get("/login.html").data, kHeader + fixture::kLogin) << "the room was not locked";
    EXPECT_TRUE(Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
}

// Behind a proxy the join screen shows the address people use, with its code.
class HostBehindProxy : public Host {
protected:
    HostBehindProxy() : Host({"--public-url", "https://chat.example.org/"}) {}
};

TEST_F(HostBehindProxy, TheJoinScreenShowsThePublicAddress) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    const std::string join = HostGet("/join.html").data;
    EXPECT_NE(join.find("join [https://chat.example.org/] <svg "), std::string::npos) << join;
    // The label shows which address the code was made for; the drawing itself is not decoded here.
    EXPECT_NE(join.find("aria-label=\"QR code for https://chat.example.org/\""), std::string::npos) << join;
    EXPECT_NE(join.find("count=[0]"), std::string::npos);
}

TEST_F(Host, WithoutAStoreThereIsNoTranscriptToHandOut) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    // This fixture passes no state folder, so there is no transcript to give. That is answered
    // with 409, unlike an unknown format on a server with a store, which gets 404.
    EXPECT_EQ(StatusOf(HostGet("/host-export.html?format=text").data), "HTTP/1.1 409 Conflict");
}

TEST_F(Host, AnAddressMayTryTenWrongKeysAMinute) {
    const std::string key = HostKey();
    // Ten different keys of the right length, 31 zeros and then a digit from 0 to 9, so the limit
    // is shown to count tries from an address and not repeats of one key.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(StatusOf(OpenHostLink(std::string(31, '0') + char('0' + i)).data), "HTTP/1.1 403 Forbidden") << i;
    EXPECT_EQ(StatusOf(OpenHostLink(key).data), "HTTP/1.1 429 Too Many Requests") << "not even the right key";
    EXPECT_EQ(session_, "");
    // Sent with Get and not OpenHostLink, as this request comes from the second address and its
    // cookie is not needed.
    const Client::Reply other = Get("/host.html?key=" + key, kSecond);
    EXPECT_EQ(StatusOf(other.data), "HTTP/1.1 303 See Other") << "another address is not held up";
}

TEST_F(Host, TheKeyAndTheSessionAppearInNoLog) {
    const std::string key = HostKey();
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    AnnAndBobIn();
    Act("do=announce&text=hello");
    Act("do=lock");
    OpenHostLink(std::string(32, '1'));
    // Waiting for the lock's log line first makes sure the earlier actions have reached the output
    // before it is copied; without the wait the search below could pass on an almost empty log.
    ASSERT_TRUE(server.WaitForStdoutLine("host: lock room - 127.0.0.1"));
    // The bare value after the equals sign is searched for, so a line that logged the token
    // without the cookie's name would be caught too.
    const std::string token = session_.substr(session_.find('=') + 1);
    std::vector<std::string> lines = server.StdoutLines();
    for (const std::string& line : server.StderrLines()) lines.push_back(line);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    EXPECT_TRUE(server.WaitForStdoutLine("host: wrong key - 127.0.0.1"));
    EXPECT_TRUE(server.WaitForStdoutLine("host: session opened - 127.0.0.1"));
}

// ---------------------------------------------------------------------------------------------
// The actions, a row each: what the host does, then what Ann (the person concerned, from the
// second address), Bob (another person) and Cid (a newcomer) see and can do.

struct ActionRow {
    // Also becomes the last part of the test's name, so it must be unique among the rows and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // The class is named here before its definition, which a reference parameter allows; the table
    // of rows can then follow the full class.
    std::function<void(class HostActions&)> run;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ActionRow& row, std::ostream* out) { *out << row.name; }

// The rows are plain lambdas and not members, so the protected helpers they call are made public
// again through using declarations. A row that needs another helper must have it added there.
class HostActions : public Host, public testing::WithParamInterface<ActionRow> {
public:
    // The ban lasts an hour, 3600000 ms, so none can run out while a row is still checking it.
    HostActions() : Host({"--ban-ms", "3600000"}) {}

    // The base set-up comes first because BecomeHost needs a running server. A fatal failure here
    // keeps GoogleTest from running the row, so the rows may dereference both streams without
    // checking them.
    void SetUp() override {
        Host::SetUp();
        ASSERT_NO_FATAL_FAILURE(BecomeHost());
        ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    }

    // The next chat line on a stream, and the stream still open.
    static std::string Next(std::optional<ChunkedStream>& stream) { return NextLine(*stream); }

    // What the rows use.
    using Host::Act;
    using Host::AnnSays;
    using Host::BobSays;
    using Host::HostGet;
    using Host::Match;
    using Host::Who;
    using Host::ann_;
    using Host::bob_;
    using ChatRoom::Enter;
    using ChatRoom::EnterAgain;
    using ChatRoom::EnterWith;
    using ChatRoom::KeyHeader;
    using ChatRoom::NextLine;
    using ChatRoom::OpenStream;
    using ChatRoom::Post;
    using ServerTest::Get;
    using ServerTest::server;
};

const ActionRow kActionRows[] = {
    {"MuteStopsTheirLinesAndTheyStillRead",
     [](HostActions& t) {
         t.Act("do=mute&" + t.Who("Ann"));
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: mute Ann - 127.0.0.1"));
         const Client::Reply refused = t.AnnSays("spam");
         EXPECT_EQ(refused.data,
                   fixture::StatusHeader("403 Forbidden") + "<html><h1>Not posted</h1><p>The host has muted you.");
         t.BobSays("still+here");
         const std::string bobs = ChatLine("Bob", "says", "all", "still here");
         // A stream delivers its lines in order, so finding Bob's later line next proves that
         // Ann's refused one did not come before it. This avoids waiting some time for a line that
         // should not arrive.
         EXPECT_EQ(t.Next(t.bob_), bobs) << "Ann's line was not posted";
         EXPECT_EQ(t.Next(t.ann_), bobs) << "Ann still reads";
         EXPECT_TRUE(t.Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
         EXPECT_NE(t.HostGet("/host.html").data.find("connected, muted"), std::string::npos);
     }},
    {"UnmuteLetsThemPostAgain",
     [](HostActions& t) {
         t.Act("do=mute&" + t.Who("Ann"));
         // The view is read again for the slot number instead of reusing the first answer.
         t.Act("do=unmute&" + t.Who("Ann"));
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: unmute Ann - 127.0.0.1"));
         EXPECT_EQ(StatusOf(t.AnnSays("back").data), "HTTP/1.1 200 OK");
         EXPECT_EQ(t.Next(t.bob_), ChatLine("Ann", "says", "all", "back"));
     }},
    {"RemoveEndsTheirStreamAndKeepsTheirBrowserOut",
     [](HostActions& t) {
         t.Act("do=remove&" + t.Who("Ann"));
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: remove Ann - 127.0.0.1"));
         t.ann_->ReadToEof();
         // A chunked response is complete only when its closing zero-length chunk arrives.
         // Reaching the end of the connection alone would not tell an orderly end from a dropped
         // stream.
         EXPECT_TRUE(t.ann_->Terminated()) << "her stream ends as a complete response";
         EXPECT_EQ(t.Next(t.bob_), "<br></a>(HH:MM:SS) Ann was removed by the host" + std::string(kLineEnd));
         EXPECT_EQ(StatusOf(t.AnnSays("x").data), "HTTP/1.1 403 Forbidden");
         // Her browser, under any name, from her address.
         const Client::Reply again = t.EnterWith("USER=Ann2", kSecond, t.KeyHeader("Ann"));
         // KeyHeader sends the key of Ann's browser along with a new name, so the refusal must
         // follow the browser and not the name. Cid, at the same address without that key, gets in
         // below.
         EXPECT_EQ(StatusOf(again.data), "HTTP/1.1 403 Forbidden");
         EXPECT_EQ(again.data, fixture::StatusHeader("403 Forbidden") + fixture::kSorry);
         // Another browser at her address is not her.
         EXPECT_TRUE(t.Enter("USER=Cid", kSecond).data.starts_with(kHeader + "frames user=[Cid]"));
         EXPECT_NE(t.HostGet("/host.html").data.find("Ann (127.0.0.2), until"), std::string::npos);
     }},
    {"RemoveWithTheAddressShutsOutEveryoneBehindIt",
     [](HostActions& t) {
         t.Act("do=remove-address&" + t.Who("Ann"));
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: remove-address Ann - 127.0.0.1"));
         EXPECT_EQ(t.Next(t.bob_), "<br></a>(HH:MM:SS) Ann was removed by the host" + std::string(kLineEnd));
         // Cid brings no key of Ann's, so the shared address is what keeps this newcomer out. Dee
         // and Bob use the other address and are not affected.
         EXPECT_EQ(StatusOf(t.Enter("USER=Cid", kSecond).data), "HTTP/1.1 403 Forbidden");
         EXPECT_TRUE(t.Enter("USER=Dee").data.starts_with(kHeader + "frames user=[Dee]")) << "another address";
         EXPECT_EQ(StatusOf(t.BobSays("hi").data), "HTTP/1.1 200 OK");
     }},
    {"LiftLetsARemovedBrowserBackIn",
     [](HostActions& t) {
         t.Act("do=remove&" + t.Who("Ann"));
         const std::string view = t.HostGet("/host.html").data;
         // The ban's number comes from the lift form in the view, much as Who finds a person's
         // slot. The assertion stops the row before the empty match is used.
         const std::smatch ban = t.Match(view, "name=ban value=\"(\\d+)\"");
         ASSERT_FALSE(ban.empty()) << view;
         t.Act("do=lift&ban=" + ban[1].str());
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: lift Ann - 127.0.0.1"));
         const Client::Reply again = t.EnterWith("USER=Ann", kSecond, t.KeyHeader("Ann"));
         EXPECT_TRUE(again.data.starts_with(kHeader + "frames user=[Ann]")) << again.data;
     }},
    {"LockKeepsNewcomersOutAndLetsThePresentBackIn",
     [](HostActions& t) {
         t.Act("do=lock");
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: lock room - 127.0.0.1"));
         const Client::Reply cid = t.Enter("USER=Cid");
         // The refusal comes under the ordinary page header, not the 403 that a removed browser
         // gets.
         EXPECT_EQ(cid.data, kHeader + fixture::kSorry);  // the fixture's sorry page has no reason
         EXPECT_EQ(t.Get("/login.html").data,
                   kHeader + "<p class=\"notice\" role=\"status\">The room is closed to newcomers.</p>" + fixture::kLogin);
         EXPECT_TRUE(t.EnterAgain("USER=Ann", kSecond).data.starts_with(kHeader + "frames user=[Ann]"));
         EXPECT_EQ(StatusOf(t.BobSays("hi").data), "HTTP/1.1 200 OK");
         t.Act("do=unlock");
         EXPECT_TRUE(t.Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
     }},
    {"SlowModeAllowsOneLineAPersonEveryNSeconds",
     [](HostActions& t) {
         // A minute is far longer than the row takes, so Ann's second line surely falls inside the
         // interval.
         t.Act("do=slow&seconds=60");
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: slow 60 - 127.0.0.1"));
         EXPECT_EQ(StatusOf(t.AnnSays("one").data), "HTTP/1.1 200 OK");
         const Client::Reply second = t.AnnSays("two");
         EXPECT_EQ(StatusOf(second.data), "HTTP/1.1 429 Too Many Requests");
         EXPECT_EQ(StatusOf(t.BobSays("mine").data), "HTTP/1.1 200 OK") << "each person has their own";
         EXPECT_EQ(t.Next(t.bob_), ChatLine("Ann", "says", "all", "one"));
         EXPECT_EQ(t.Next(t.bob_), ChatLine("Bob", "says", "all", "mine"));
         ASSERT_TRUE(t.Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
         EXPECT_EQ(StatusOf(t.Post(PostQuery("Cid", "enters", "the+room", "hi")).data), "HTTP/1.1 200 OK")
             << "an entry line is not held back";
         t.Act("do=slow&seconds=0");
         // Ann's last accepted line is still less than a minute old, so this passes because the
         // limit is off and not because her wait is over.
         EXPECT_EQ(StatusOf(t.AnnSays("three").data), "HTTP/1.1 200 OK");
     }},
    {"AnnounceIsALineMarkedAsTheHosts",
     [](HostActions& t) {
         // The name is set before the announcement, which then carries it. The encoded text is
         // <b>noon</b>, and the expected line has it as &lt;b&gt;noon&lt;/b&gt;, so markup typed
         // by the host is shown and not run.
         t.Act("do=name&name=The+teacher");
         t.Act("do=announce&text=Tests+end+at+%3Cb%3Enoon%3C%2Fb%3E");
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: announce room - 127.0.0.1"));
         const std::string line = "<br></a>(HH:MM:SS) <span class=host>The teacher</span> says all : Tests end at "
                                  "&lt;b&gt;noon&lt;/b&gt;<br>" + std::string(kLineEnd.substr(4));
         EXPECT_EQ(t.Next(t.ann_), line);
         EXPECT_EQ(t.Next(t.bob_), line);
         ASSERT_TRUE(t.Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
         ChunkedStream cid = t.OpenStream("USER=Cid");
         EXPECT_EQ(t.NextLine(cid), line) << "a newcomer reads it in the history";
     }},
    {"ClearEmptiesTheHistoryOfNewStreamsOnly",
     [](HostActions& t) {
         t.BobSays("before");
         // Read off Ann's stream before the clear, so that the next line she gets can be compared
         // with "after" at the end of the row.
         EXPECT_EQ(t.Next(t.ann_), ChatLine("Bob", "says", "all", "before"));
         t.Act("do=clear");
         EXPECT_TRUE(t.server.WaitForStdoutLine("host: clear history - 127.0.0.1"));
         ASSERT_TRUE(t.Enter("USER=Cid").data.starts_with(kHeader + "frames user=[Cid]"));
         ChunkedStream cid = t.OpenStream("USER=Cid");
         // Posted once Cid's stream is open, so a line left in the history would have reached Cid
         // ahead of this one.
         t.BobSays("after");
         EXPECT_EQ(t.NextLine(cid), ChatLine("Bob", "says", "all", "after")) << "no line from before the clear";
         EXPECT_EQ(t.Next(t.ann_), ChatLine("Bob", "says", "all", "after"));
     }},
};

TEST_P(HostActions, Do) { GetParam().run(*this); }
INSTANTIATE_TEST_SUITE_P(Rows, HostActions, testing::ValuesIn(kActionRows),
                         [](const testing::TestParamInfo<ActionRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A short ban, so that its end can be seen.
class HostShortBan : public Host {
protected:
    // Must equal the number given to --ban-ms below, since the test measures the ban against it.
    static constexpr auto kBan = std::chrono::milliseconds(1500);
    HostShortBan() : Host({"--ban-ms", "1500"}) {}
};

TEST_F(HostShortBan, ARemovedBrowserIsRefusedOnEveryRouteUntilTheBanEnds) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    // Kept for the whole test, so the requests made during the ban and after it come from the same
    // browser.
    const std::string annKey = KeyHeader("Ann");
    // Before the request: the server starts the ban before its reply comes back.
    const auto removed = std::chrono::steady_clock::now();
    Act("do=remove&" + Who("Ann"));
    // Her browser on every route: entering under her name or another, posting, the stream.
    const auto refusedEverywhere = [&] {
        // The checks stop at the first route that is not refused. All four requests have to finish
        // within the 1500 ms ban, or the last ones would find it over.
        return StatusOf(EnterWith("USER=Ann", kSecond, annKey).data) == "HTTP/1.1 403 Forbidden" &&
               StatusOf(EnterWith("USER=Zed", kSecond, annKey).data) == "HTTP/1.1 403 Forbidden" &&
               StatusOf(PostWithout(PostQuery("Ann", "says", "all", "x"), kSecond, annKey).data) ==
                   "HTTP/1.1 403 Forbidden" &&
               StatusOf(Get("/body.html?USER=Ann", kSecond, annKey).data) == "HTTP/1.1 403 Forbidden";
    };
    EXPECT_TRUE(refusedEverywhere());
    // The ban ends by itself: then her browser comes in again.
    ASSERT_TRUE(Eventually([&] { return EnterWith("USER=Ann", kSecond, annKey).data.starts_with(kHeader + "frames"); }));
    // The clock was read before the request to remove, so the measured time can be longer than the
    // ban but not shorter; a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - removed, kBan) << "the ban ended early";
    EXPECT_NE(HostGet("/host.html").data.find("bans=[<p>Nobody is removed.</p>]"), std::string::npos);
}

// With a store: a line the host deletes is marked on the streams that showed it, and is gone from
// the history of new streams, from the transcript and from what a restart brings back.
// A folder of the test's own, made before the server starts and removed after it has ended.
struct StateFolder {
    // mkdtemp writes the final name over the six X characters in place, which is why it is given
    // the string's own writable buffer. If it fails, path stays empty.
    StateFolder() {
        std::string pattern = (fs::temp_directory_path() / "framechat-host-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~StateFolder() {
        // The error_code form reports a failure without throwing, and an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// The order of the bases matters. StateFolder comes first, so its path exists when Host's
// arguments are built, and it is destroyed last, after the server has let go of the files.
// Swapping the two would read a string not yet constructed.
class HostWithStore : protected StateFolder, public Host {
protected:
    HostWithStore() : Host({"--state-dir", StateFolder::path}) {}
    StateFolder& dir_ = *this;

    // Reads the server's database through a second, read-only connection while the server runs,
    // and returns the line numbers in ascending order. A database that cannot be opened gives an
    // empty list, the same as an empty table, so callers should expect at least one number.
    std::vector<int64_t> StoredNumbers() {
        std::vector<int64_t> numbers;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((dir_.path + "/room.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return numbers;
        sqlite3_stmt* rows = nullptr;
        // If the statement cannot be prepared, rows stays null; the loop is then skipped, and
        // finalizing a null statement does nothing.
        sqlite3_prepare_v2(db, "SELECT id FROM lines ORDER BY id", -1, &rows, nullptr);
        while (rows && sqlite3_step(rows) == SQLITE_ROW) numbers.push_back(sqlite3_column_int64(rows, 0));
        sqlite3_finalize(rows);
        sqlite3_close(db);
        return numbers;
    }
};

TEST_F(HostWithStore, ADeletedLineLeavesTheStreamsTheHistoryAndTheTranscript) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    AnnSays("keep");
    AnnSays("take+back");
    // Bob's stream supplies the numbers: first is the line's number, which the delete action and
    // the store use, and second is its text.
    const auto kept = NextNumberedLine(*bob_);
    const auto taken = NextNumberedLine(*bob_);
    ASSERT_EQ(taken.second, ChatLine("Ann", "says", "all", "take back"));
    Act("do=delete&line=" + std::to_string(taken.first));
    EXPECT_TRUE(server.WaitForStdoutLine("host: delete " + std::to_string(taken.first) + " - 127.0.0.1"));
    const std::string mark = wire::DeleteMark(taken.first);
    // The text read up to and including the mark equals the mark, so nothing else was sent to Bob
    // in between.
    EXPECT_EQ(bob_->ReadThrough(mark).data, mark) << "the streams that showed it are told";
    EXPECT_EQ(StoredNumbers(), std::vector<int64_t>{kept.first});
    EXPECT_EQ(HostGet("/host.html").data.find("take back"), std::string::npos) << "gone from the view";
    // No line has the number 999, which is a conflict and not a redirect, so this goes through
    // HostGet because Act would report it as a failure.
    EXPECT_EQ(StatusOf(HostGet("/host-do.html?do=delete&line=999").data), "HTTP/1.1 409 Conflict");

    ASSERT_EQ(Enter("USER=Cid").data, FramesPage("Cid", ""));
    ChunkedStream cid = OpenStream("USER=Cid");
    // Compares number and text together, so the surviving line must also keep its number. The same
    // pair is expected again after the restart.
    EXPECT_EQ(NextNumberedLine(cid), kept);
    BobSays("after");
    EXPECT_EQ(NextLine(cid), ChatLine("Bob", "says", "all", "after")) << "the deleted line is not in the history";

    EXPECT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;
    ASSERT_EQ(Enter("USER=Dee").data, FramesPage("Dee", ""));
    ChunkedStream dee = OpenStream("USER=Dee");
    EXPECT_EQ(NextNumberedLine(dee), kept) << "nor after a restart";
    EXPECT_EQ(NextNumberedLine(dee).second, ChatLine("Bob", "says", "all", "after"));
}

// The host sees who whispered to whom, never what, and reads no history or search of their own:
// those are for the people in the room.
TEST_F(HostWithStore, TheHostSeesWhoWhisperedToWhomAndReadsNoHistoryOrSearch) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    Post(PostQuery("Ann", "whispers", "Bob", "hidden+words"), kSecond);
    // Bob must have received the whisper before the view is fetched; otherwise the words could be
    // absent from the view simply because they had not arrived yet.
    ASSERT_NE(bob_->ReadThrough("hidden words").data.find("hidden words"), std::string::npos);
    const std::string view = HostGet("/host.html").data;
    EXPECT_NE(view.find("Ann privately whispers Bob"), std::string::npos) << view;
    EXPECT_EQ(view.find("hidden words"), std::string::npos) << view;
    for (const char* path : {"/history.html", "/search.html?Q=hidden"}) {
        const std::string reply = HostGet(path).data;
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 403 Forbidden") << path;
        EXPECT_EQ(reply.find("hidden words"), std::string::npos) << path;
    }
}

TEST_F(HostWithStore, AClearedHistoryStaysClearedAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    AnnSays("before");
    ASSERT_EQ(NextLine(*bob_), ChatLine("Ann", "says", "all", "before"));
    Act("do=clear");
    EXPECT_TRUE(server.WaitForStdoutLine("host: clear history - 127.0.0.1"));
    // Posted after the clear so that the restarted server has one line to bring back. Reading it
    // first on Dee's stream shows that "before" is gone, without waiting for silence.
    AnnSays("after");
    ASSERT_EQ(NextLine(*bob_), ChatLine("Ann", "says", "all", "after"));

    EXPECT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;
    ASSERT_EQ(Enter("USER=Dee").data, FramesPage("Dee", ""));
    ChunkedStream dee = OpenStream("USER=Dee");
    EXPECT_EQ(NextNumberedLine(dee).second, ChatLine("Ann", "says", "all", "after")) << "nothing from before the clear";
}

TEST_F(HostWithStore, TheViewHandsOutTheTranscript) {
    ASSERT_NO_FATAL_FAILURE(BecomeHost());
    ASSERT_NO_FATAL_FAILURE(AnnAndBobIn());
    AnnSays("for+the+record");
    // Once Bob has read the line it is in the room, so the export that follows can be expected to
    // hold it.
    ASSERT_EQ(NextLine(*bob_), ChatLine("Ann", "says", "all", "for the record"));
    const Client::Reply text = HostGet("/host-export.html?format=text");
    EXPECT_EQ(StatusOf(text.data), "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderLine(text.data, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderLine(text.data, "Content-Disposition"), "attachment; filename=\"transcript.txt\"");
    // Starts at the end of the time stamp, since the date and time differ from run to run.
    EXPECT_NE(text.data.find(" UTC) Ann says all : for the record\n"), std::string::npos) << text.data;
    const Client::Reply jsonl = HostGet("/host-export.html?format=jsonl");
    EXPECT_NE(jsonl.data.find("\"text\":\"for the record\""), std::string::npos) << jsonl.data;
    EXPECT_TRUE(server.WaitForStdoutLine("host: export jsonl - 127.0.0.1"));
    EXPECT_EQ(StatusOf(HostGet("/host-export.html?format=pdf").data), "HTTP/1.1 404 Not Found");
    // Get sends no cookie, so this is the same request as the first one without the session.
    EXPECT_EQ(StatusOf(Get("/host-export.html?format=text").data), "HTTP/1.1 403 Forbidden") << "the host's only";
}

// The key is kept in the state folder for its owner alone, is the same after a restart, and a
// standard output that is no terminal gets the link without it.
TEST_F(HostWithStore, TheKeyIsKeptInTheStateFolderAndLeftOutOfALog) {
    const fs::path file = fs::path(dir_.path) / "host-key";
    // The word struct is needed because a function named stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask removes the file type bits and leaves the permissions: 0600 is reading and writing
    // for the owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string key;
    std::getline(in, key);
    EXPECT_EQ(server.HostLink(), "host: http://127.0.0.1:" + std::to_string(Port()) +
                                     "/host.html?key=\u2026 (the key is in " + file.string() + ")");
    EXPECT_EQ(StatusOf(OpenHostLink(key).data), "HTTP/1.1 303 See Other");
    EXPECT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;
    EXPECT_EQ(StatusOf(OpenHostLink(key).data), "HTTP/1.1 303 See Other") << "the same key after a restart";
}

// What the window's browser gets at start: a host link whose key works once, never the host key
// (a program's arguments can be read by anyone on the machine). A stand-in browser writes it down.
class HostBrowser : public Host {
protected:
    HostBrowser() : Host({"--browser", Script()}) {}
    static std::string Script() {
        // Built once, at the first call, which comes from the constructor's argument list and so
        // before the server starts. The process id in the name keeps test programs running at the
        // same time apart.
        static const std::string path = [] {
            const std::string script = (fs::temp_directory_path() / ("framechat-browser-" + std::to_string(::getpid()))).string();
            // The script writes its first argument, the link it is told to open, to a file beside
            // itself with .opened added to the name. The temporary stream closes at the end of the
            // statement, so the script is complete on disk before it is run.
            std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$0.opened\"\n";
            // A new file has no execute permission, and without it the server could not start the
            // script.
            fs::permissions(script, fs::perms::owner_all);
            return script;
        }();
        return path;
    }
    ~HostBrowser() override {
        std::error_code ec;
        fs::remove(Script(), ec);
        fs::remove(Script() + ".opened", ec);
    }
};

TEST_F(HostBrowser, TheBrowserAtStartOpensTheHostViewWithAKeyThatWorksOnce) {
    std::string opened;
    // The browser runs as a process of its own, so its file may not exist yet, or may exist and
    // still be empty because the shell creates it before printf writes. Both cases count as not
    // ready and are tried again.
    ASSERT_TRUE(Eventually([&] {
        std::ifstream in(Script() + ".opened");
        return std::getline(in, opened) && !opened.empty();
    }));
    const std::string prefix = "http://127.0.0.1:" + std::to_string(Port()) + "/host.html?key=";
    ASSERT_TRUE(opened.starts_with(prefix)) << opened;
    const std::string once = opened.substr(prefix.size());
    EXPECT_NE(once, HostKey());
    // This first use spends the key and stores the session, which the next line uses to open the
    // view.
    EXPECT_EQ(StatusOf(OpenHostLink(once).data), "HTTP/1.1 303 See Other");
    EXPECT_EQ(StatusOf(HostGet("/host.html").data), "HTTP/1.1 200 OK");
    // Sent without the cookie, so the spent key is the one thing offered and the session just
    // opened cannot let it through.
    EXPECT_EQ(StatusOf(Get("/host.html?key=" + once).data), "HTTP/1.1 403 Forbidden") << "used up";
}

}  // namespace
