// Posting a line in a POST's body: the form's values stand in place of the query's, the answer is
// "303 See Other" to the banner's own address (which posts nothing when reloaded), a script's post
// still gets its 204, and a body that cannot be taken is refused before anything is posted. No
// line's text reaches the request log.
#include "chat_fixture.h"

#include <thread>

namespace {

using namespace chat;

// The largest form the room takes: a name and three values at their caps.
constexpr size_t kMaxFormBodyBytes = 16 * 1024;
const std::string kFormType = "Content-Type: application/x-www-form-urlencoded\r\n";

// A POST of `body` to `path` with the given header lines (each with its line end).
std::string PostRequest(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://127.0.0.1/\r\n" + headers + "\r\n" + body;
}

std::string FormPost(const std::string& headers, const std::string& body, const std::string& path = "/banner.html") {
    return PostRequest(path, headers + kFormType + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                       body);
}

class PostBody : public ChatRoom {
protected:
    Client::Reply PostForm(const std::string& body) { return Request(FormPost(KeyHeader(UserOf(body)), body)); }
};

TEST_F(PostBody, AFormIsSeenOtherToTheBannerWhoseReloadPostsNothing) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");

    const Client::Reply posted = PostForm(PostQuery("Ann", "says", "all", "hi+there"));
    EXPECT_EQ(posted.data, fixture::StatusHeader("303 See Other").insert(
                               fixture::StatusHeader("303 See Other").size() - 2, "Location: banner.html?USER=Ann\r\n"));
    EXPECT_TRUE(posted.Eof());
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "hi there"));

    // The redirect's address, loaded and reloaded, shows the banner and posts nothing.
    for (int reload = 0; reload < 2; ++reload) EXPECT_EQ(Post("USER=Ann").data, BannerPage("Ann", {"Ann"}));
    // A script's post gets only its status; the query of a form post is not read.
    const std::string form = PostQuery("Ann", "says", "all", "by+script") + "&REPLY=status";
    const Client::Reply script = Request(PostRequest(
        "/banner.html?USER=Ann&SAYS=from+the+address",
        KeyHeader("Ann") + kFormType + "Content-Length: " + std::to_string(form.size()) + "\r\n", form));
    EXPECT_EQ(StatusLine(script.data), "HTTP/1.1 204 No Content");
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "by script"));
    // A GET with the line in its query still posts, and gets the banner.
    EXPECT_EQ(Post(PostQuery("Ann", "asks", "all", "by+link")).data, BannerPage("Ann", {"Ann"}));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "asks", "all", "by link"));
}

TEST_F(PostBody, TheRedirectNamesThePersonAsTheyEnteredAndNothingThatEndsAHeaderLine) {
    // Entered by a form too, with characters a browser would have escaped.
    const std::string name = "Jo \"x\"";
    Client::Reply entered = Request(FormPost({}, "USER=" + name, "/frames.html"));
    const std::string key = TakeKey(entered.data);
    ASSERT_EQ(StatusLine(entered.data), "HTTP/1.1 200 OK");
    keys_[name] = key;
    const Client::Reply posted = PostForm(PostQuery(name, "says", "all", "hi"));
    EXPECT_NE(posted.data.find("\r\nLocation: banner.html?USER=Jo%20%22x%22\r\n"), std::string::npos) << posted.data;

    Enter("USER=Zo%C3%AB+Ray");
    EXPECT_NE(PostForm(PostQuery("Zo%C3%AB+Ray", "says", "all", "hi")).data.find("Location: banner.html?USER=Zo%C3%AB+Ray\r\n"),
              std::string::npos);
}

struct BodyCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, a moment apart
    bool halfClose;
    std::string status;  // the reply's status line
    std::string posted;  // what the line says once posted; empty: nothing is posted
};

void PrintTo(const BodyCase& row, std::ostream* os) { *os << row.name; }

class PostBodies : public PostBody, public testing::WithParamInterface<BodyCase> {};

// The form whose body is `bytes` long in all, its line padded with "x".
std::string FormOfLength(size_t bytes) {
    const std::string head = PostQuery("Ann", "says", "all", "");
    return head + std::string(bytes - head.size(), 'x');
}

TEST_P(PostBodies, AreTakenWholeOrRefusedBeforeAnythingIsPosted) {
    const BodyCase& row = GetParam();
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    Client client;
    ASSERT_TRUE(client.Connect(Port()));
    for (size_t i = 0; i < row.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string piece = row.pieces[i];
        if (i == 0) piece.insert(piece.find("\r\n") + 2, KeyHeader("Ann"));
        ASSERT_TRUE(client.Send(piece));
    }
    if (row.halfClose) client.ShutdownWrite();
    const Client::Reply reply = client.ReadToEof();
    EXPECT_EQ(StatusLine(reply.data), row.status);
    EXPECT_TRUE(reply.Eof());
    Post(PostQuery("Ann", "says", "all", "next"));
    if (!row.posted.empty()) {
        EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", row.posted));
    }
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "next"));
}

const std::string kAnnSays = PostQuery("Ann", "says", "all", "hi");
const std::string kEllipsis = "\xE2\x80\xA6";

INSTANTIATE_TEST_SUITE_P(
    ChatRoom, PostBodies,
    testing::Values(
        BodyCase{"Whole", {FormPost({}, kAnnSays)}, false, "HTTP/1.1 303 See Other", "hi"},
        BodyCase{"HeaderAndBodyInPieces",
                 {PostRequest("/banner.html", kFormType + "Content-Length: " + std::to_string(kAnnSays.size()) + "\r\n", ""),
                  kAnnSays.substr(0, 9), kAnnSays.substr(9)},
                 false, "HTTP/1.1 303 See Other", "hi"},
        // Cut to its 4,096 bytes before decoding and then to a line's 500 characters.
        BodyCase{"AtTheCap", {FormPost({}, FormOfLength(kMaxFormBodyBytes))}, false, "HTTP/1.1 303 See Other",
                 std::string(499, 'x') + kEllipsis},
        // Refused from its length alone, before the body comes.
        BodyCase{"PastTheCap",
                 {PostRequest("/banner.html", kFormType + "Content-Length: " + std::to_string(kMaxFormBodyBytes + 1) + "\r\n",
                              "")},
                 false, "HTTP/1.1 413 Content Too Large", ""},
        BodyCase{"PastTheCapSentWhole", {FormPost({}, FormOfLength(kMaxFormBodyBytes + 1))}, false,
                 "HTTP/1.1 413 Content Too Large", ""},
        BodyCase{"InChunks",
                 {PostRequest("/banner.html", kFormType + "Transfer-Encoding: chunked\r\n",
                              "1a\r\n" + kAnnSays.substr(0, 26) + "\r\n0\r\n\r\n")},
                 false, "HTTP/1.1 411 Length Required", ""},
        BodyCase{"ChunkedBesideALength",
                 {PostRequest("/banner.html", kFormType + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n")},
                 false, "HTTP/1.1 411 Length Required", ""},
        BodyCase{"WithoutALength", {PostRequest("/banner.html", kFormType, kAnnSays)}, true, "HTTP/1.1 411 Length Required",
                 ""},
        BodyCase{"LengthNotANumber", {PostRequest("/banner.html", kFormType + "Content-Length: 3x\r\n", kAnnSays)}, false,
                 "HTTP/1.1 400 Bad Request", ""},
        BodyCase{"TwoLengths",
                 {PostRequest("/banner.html", kFormType + "Content-Length: 40\r\nContent-Length: 41\r\n", kAnnSays)},
                 false, "HTTP/1.1 400 Bad Request", ""},
        BodyCase{"ShorterThanItsLength",
                 {PostRequest("/banner.html", kFormType + "Content-Length: 100\r\n", kAnnSays)}, true,
                 "HTTP/1.1 400 Bad Request", ""},
        BodyCase{"NotAForm",
                 {PostRequest("/banner.html", "Content-Type: text/plain\r\nContent-Length: " +
                                                  std::to_string(kAnnSays.size()) + "\r\n", kAnnSays)},
                 false, "HTTP/1.1 415 Unsupported Media Type", ""}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(PostBody, NoLinesTextReachesTheLogs) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    PostForm(PostQuery("Ann", "says", "all", "first+secret"));
    Post(PostQuery("Ann", "says", "all", "second+secret"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "first secret"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "second secret"));
    ASSERT_TRUE(server.WaitForStdoutLines([](const std::string& line) { return line.starts_with("post: "); }, 2));
    size_t banners = 0;
    for (const std::string& line : server.StdoutLines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        if (line.ends_with(" banner.html")) ++banners;
    }
    EXPECT_EQ(banners, 2u) << "each post is logged by its page";
}

}  // namespace
