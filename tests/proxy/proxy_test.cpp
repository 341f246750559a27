// framechat behind a real nginx (Debian's), configured with the README's server block minus TLS:
// lines reach an open stream at once, a quiet stream outlives nginx's read timeout, people are
// logged under their own addresses, a forged header sent straight to framechat is ignored, and a
// request for another host name is refused.
// Skipped where nginx is not installed (install-deps.sh --tests installs it).
#include "chat_fixture.h"
#include "nginx_process.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using chat::ChatLine;
using chat::kLineEnd;
using chat::PostQuery;
using chat::WithoutTime;

constexpr std::string_view kComment = "<!-- -->\r\n";
constexpr const char* kAnn = "127.0.0.2";
constexpr const char* kBob = "127.0.0.3";

// The test's nginx waits this long for a quiet upstream; framechat's keep-alive is well inside.
constexpr const char* kReadTimeout = "2s";
constexpr std::chrono::milliseconds kPastReadTimeout{3500};
constexpr const char* kKeepAliveMs = "500";

std::string PastComments(std::string text) {
    while (text.starts_with(kComment)) text.erase(0, kComment.size());
    if (const auto marked = wire::SplitLineMark(text)) text = std::string(marked->second);
    return text;
}

std::function<bool(const std::string&)> Logged(const std::string& kind, const std::string& address,
                                               const std::string& what) {
    return [=](const std::string& line) {
        return line.starts_with(kind + ": ") && line.ends_with(" - " + address + " " + what);
    };
}

class BehindNginx : public testing::Test {
protected:
    explicit BehindNginx(const char* keepAliveMs = kKeepAliveMs)
        : framechat(fixture::Pages(), {"--trusted-proxy", "127.0.0.1", "--keep-alive-ms", keepAliveMs}) {}

    void SetUp() override {
        if (!NginxProcess::Available()) GTEST_SKIP() << NginxProcess::kBinary << " is not installed";
        std::string error;
        ASSERT_TRUE(framechat.Start(error)) << error;
        const std::optional<std::string> block =
            ServerBlockFromReadme(FRAMECHAT_README, framechat.Port(), kReadTimeout, error);
        ASSERT_TRUE(block) << error;
        ASSERT_TRUE(nginx.Start(*block, error)) << error;
    }

    void TearDown() override {
        nginx.Stop();
        if (framechat.Port() != 0) {
            EXPECT_EQ(framechat.Stop(), 0);
        }
    }

    // Enters as `user` from `client` through nginx and opens the stream, past its opening.
    std::optional<ChunkedStream> EnterAndStream(WebClient& client, const std::string& user) {
        const WebClient::Reply frames = client.Get("/frames.html?USER=" + user);
        EXPECT_EQ(frames.status, "HTTP/1.1 200 OK");
        std::string header;
        std::optional<ChunkedStream> stream = client.OpenStream("/body.html?USER=" + user, {}, &header);
        EXPECT_TRUE(stream) << header;
        if (!stream) return stream;
        EXPECT_TRUE(stream->ReadThrough(std::string(200, ' ') + "\r\n").data.starts_with("<html><body"));
        return stream;
    }

    ServerProcess framechat;
    NginxProcess nginx;
};

TEST_F(BehindNginx, APostedLineReachesAnOpenStreamAtOnce) {
    WebClient ann(nginx.Port(), kAnn);
    std::optional<ChunkedStream> stream = EnterAndStream(ann, "Ann");
    ASSERT_TRUE(stream);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("post " + std::to_string(n));
        // Timed from the post's send to the line's arrival; the banner's reply comes after.
        Client post;
        ASSERT_TRUE(post.Connect(nginx.Port(), kAnn));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(post.Send(ann.RequestText("/banner.html?" + PostQuery("Ann", "says", "all", std::to_string(n)))));
        const Client::Reply line = stream->ReadThrough(kLineEnd, 5s);
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_FALSE(stream->Malformed()) << stream->Fault();
        EXPECT_EQ(WithoutTime(PastComments(line.data)), ChatLine("Ann", "says", "all", std::to_string(n)));
        EXPECT_LT(took, 100ms);
        EXPECT_TRUE(post.ReadToEof().data.starts_with("HTTP/1.1 200 OK"));
    }
}

TEST_F(BehindNginx, AQuietStreamOutlivesTheReadTimeoutAndGetsTheNextLine) {
    WebClient ann(nginx.Port(), kAnn);
    std::optional<ChunkedStream> stream = EnterAndStream(ann, "Ann");
    ASSERT_TRUE(stream);
    const Client::Reply quiet = stream->ReadFor(kPastReadTimeout);
    EXPECT_EQ(quiet.end, Client::End::Timeout) << "nginx cut the stream";
    EXPECT_FALSE(stream->Malformed()) << stream->Fault();
    EXPECT_EQ(PastComments(quiet.data), "") << "only keep-alives while nobody posts";
    ann.Get("/banner.html?" + PostQuery("Ann", "says", "all", "still+here"));
    EXPECT_EQ(WithoutTime(PastComments(stream->ReadThrough(kLineEnd).data)),
              ChatLine("Ann", "says", "all", "still here"));
}

// The same nginx cuts a stream whose keep-alive comes too late: the test above can fail.
class BehindNginxWithoutKeepAlive : public BehindNginx {
protected:
    BehindNginxWithoutKeepAlive() : BehindNginx("3600000") {}
};

TEST_F(BehindNginxWithoutKeepAlive, AQuietStreamIsCutAtTheReadTimeout) {
    WebClient ann(nginx.Port(), kAnn);
    std::optional<ChunkedStream> stream = EnterAndStream(ann, "Ann");
    ASSERT_TRUE(stream);
    EXPECT_NE(stream->ReadFor(kPastReadTimeout).end, Client::End::Timeout);
}

TEST_F(BehindNginx, PeopleAreLoggedUnderTheirOwnAddresses) {
    WebClient ann(nginx.Port(), kAnn);
    WebClient bob(nginx.Port(), kBob);
    EXPECT_EQ(ann.Get("/login.html").body, fixture::kLogin);
    EXPECT_EQ(bob.Get("/login.html").body, fixture::kLogin);
    // What a client claims comes before what nginx appends: the right-most entry is still Bob.
    EXPECT_EQ(bob.Get("/x.html", "X-Forwarded-For: 10.9.9.9\r\n").status, "HTTP/1.1 200 OK");
    std::optional<ChunkedStream> stream = EnterAndStream(bob, "Bob");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(framechat.WaitForStdoutLines(Logged("request", kAnn, "login.html"), 1));
    EXPECT_TRUE(framechat.WaitForStdoutLines(Logged("request", kBob, "login.html"), 1));
    EXPECT_TRUE(framechat.WaitForStdoutLines(Logged("request", kBob, "x.html"), 1));
    EXPECT_TRUE(framechat.WaitForStdoutLines(Logged("stream", kBob, "USER=Bob"), 1));
    for (const std::string& line : framechat.StdoutLines()) {
        EXPECT_EQ(line.find(" - 127.0.0.1 "), std::string::npos) << line;
        EXPECT_EQ(line.find("10.9.9.9"), std::string::npos) << line;
    }
}

TEST_F(BehindNginx, APostedFormLeavesNoLineInEitherLog) {
    WebClient ann(nginx.Port(), kAnn);
    std::optional<ChunkedStream> stream = EnterAndStream(ann, "Ann");
    ASSERT_TRUE(stream);
    const WebClient::Reply posted = ann.PostForm("/banner.html", PostQuery("Ann", "says", "all", "form+secret"));
    EXPECT_EQ(posted.status, "HTTP/1.1 303 See Other");
    EXPECT_EQ(HeaderOf(posted.headers, "Location"), "banner.html?USER=Ann");
    EXPECT_EQ(WithoutTime(PastComments(stream->ReadThrough(kLineEnd).data)), ChatLine("Ann", "says", "all", "form secret"));
    // A line posted by a GET is in the address, which the proxy logs: the README says so.
    ann.Get("/banner.html?" + PostQuery("Ann", "says", "all", "address+text"));
    EXPECT_EQ(WithoutTime(PastComments(stream->ReadThrough(kLineEnd).data)), ChatLine("Ann", "says", "all", "address text"));
    nginx.Stop();  // its log is whole once it has ended
    const std::string access = nginx.AccessLog();
    EXPECT_NE(access.find("\"POST /banner.html HTTP/1.1\" 303 "), std::string::npos) << access;
    EXPECT_EQ(access.find("secret"), std::string::npos) << access;
    EXPECT_NE(access.find("address+text"), std::string::npos) << access;
    EXPECT_TRUE(framechat.WaitForStdoutLines([](const std::string& line) { return line.starts_with("post: "); }, 2));
    for (const std::string& line : framechat.StdoutLines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("address"), std::string::npos) << line;
    }
}

TEST_F(BehindNginx, AForgedHeaderSentStraightToFramechatIsIgnored) {
    WebClient direct(framechat.Port(), kAnn);
    EXPECT_EQ(direct.Get("/login.html", "X-Forwarded-For: 10.9.9.9\r\nForwarded: for=10.9.9.8\r\n").body,
              fixture::kHeader.substr(fixture::kHeader.find("\r\n\r\n") + 4) + fixture::kLogin);
    EXPECT_TRUE(framechat.WaitForStdoutLines(Logged("request", kAnn, "login.html"), 1));
    for (const std::string& line : framechat.StdoutLines()) EXPECT_EQ(line.find("10.9.9."), std::string::npos) << line;
}

// nginx passes the browser's Host on: a rebinding page's own name is refused behind it too.
TEST_F(BehindNginx, ARequestForAnotherHostIsRefusedThroughTheProxy) {
    const std::string evil = "evil.example:" + std::to_string(nginx.Port());
    const Client::Reply reply = Exchange(nginx.Port(), "GET /frames.html?USER=mallory HTTP/1.1\r\nHost: " + evil +
                                                           "\r\nOrigin: http://" + evil + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.data.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << reply.data.substr(0, 200);
    WebClient ann(nginx.Port(), kAnn);
    EXPECT_EQ(ann.Get("/banner.html").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(ann.Get("/banner.html").body.find("mallory"), std::string::npos) << "nobody entered";
}

}  // namespace
