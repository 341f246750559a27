// Requests that a trusted proxy forwards, simulated by a client at the proxy's address that sends
// the proxy's header lines: they are logged, recorded and counted under the client they name,
// while the same lines from any other peer change nothing. (tests/proxy runs a real nginx.)
#include "chat_fixture.h"
#include "web_client.h"

namespace {

using namespace chat;

// 127.0.0.1 is the proxy; people come from 127.0.0.2 directly, or from documentation addresses
// through the proxy.
constexpr const char* kProxy = "127.0.0.1";
constexpr const char* kDirect = "127.0.0.2";
constexpr const char* kClient = "203.0.113.5";
constexpr const char* kOtherClient = "203.0.113.6";

std::string ForwardedFor(const std::string& client) { return "X-Forwarded-For: " + client + "\r\n"; }

// A request log line for `address`, whatever the slot.
std::function<bool(const std::string&)> Logged(const std::string& kind, const std::string& address,
                                               const std::string& what) {
    return [=](const std::string& line) {
        return line.starts_with(kind + ": ") && line.ends_with(" - " + address + " " + what);
    };
}

class TrustedProxy : public ChatRoom {
protected:
    TrustedProxy() : ChatRoom({"--trusted-proxy", kProxy, "--max-per-address", "2"}) {}
};

TEST_F(TrustedProxy, RequestsAndStreamsAreTheClientsItNames) {
    WebClient proxy(Port(), kProxy);
    const std::string fromClient = ForwardedFor("198.51.100.1, " + std::string(kClient));
    EXPECT_EQ(proxy.Get("/login.html", fromClient).body, fixture::kLogin);
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("request", kClient, "login.html"), 1));

    EXPECT_EQ(proxy.Get("/frames.html?USER=Ann", fromClient).body, FramesPage("Ann", "").substr(kHeader.size()));
    std::optional<ChunkedStream> stream = proxy.OpenStream("/body.html?USER=Ann", fromClient);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->ReadThrough("\r\n").data.starts_with("<html><body")) << "the stream's opening";
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("stream", kClient, "USER=Ann"), 1));
    // Posting finds Ann under the address the proxy named for her.
    proxy.Get("/banner.html?" + PostQuery("Ann", "says", "all", "hi"), fromClient);
    EXPECT_EQ(NextLine(*stream), ChatLine("Ann", "says", "all", "hi"));
}

// Behind TLS the key's cookie is __Host- and Secure, which no plain-http program on another port
// of the host can read or set; a plain cookie of the room's name does not count there.
TEST_F(TrustedProxy, BehindTlsTheKeyCookieIsHostOnlyAndSecure) {
    const std::string overTls = ForwardedFor(kClient) + "X-Forwarded-Proto: https\r\n";
    const std::string name = "__Host-framechat_" + std::to_string(Port());
    WebClient proxy(Port(), kProxy);
    const WebClient::Reply entered = proxy.Get("/frames.html?USER=Ann", overTls);
    ASSERT_EQ(entered.status, "HTTP/1.1 200 OK");
    ASSERT_EQ(proxy.Cookies().count(name), 1u) << entered.headers;
    const std::string key = proxy.Cookies().at(name);
    EXPECT_NE(entered.headers.find("Set-Cookie: " + name + "=" + key + "; Path=/; Secure; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << entered.headers;
    std::optional<ChunkedStream> stream = proxy.OpenStream("/body.html?USER=Ann", overTls);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->ReadThrough("\r\n").data.starts_with("<html><body")) << "the stream's opening";
    EXPECT_EQ(proxy.Get("/banner.html?" + PostQuery("Ann", "says", "all", "secure"), overTls).status,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(NextLine(*stream), ChatLine("Ann", "says", "all", "secure"));

    // The same key in a plain cookie speaks for no one over TLS.
    WebClient plain(Port(), kProxy);
    const std::string plainCookie = "Cookie: framechat_" + std::to_string(Port()) + "=" + key + "\r\n";
    EXPECT_EQ(plain.Get("/banner.html?" + PostQuery("Ann", "says", "all", "plain"), overTls + plainCookie).status,
              "HTTP/1.1 403 Forbidden");
    // Only a trusted proxy says what came over TLS.
    WebClient direct(Port(), kDirect);
    EXPECT_EQ(direct.Get("/frames.html?USER=Bob", "X-Forwarded-Proto: https\r\n").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(direct.Cookies().count("framechat_" + std::to_string(Port())), 1u);
}

TEST_F(TrustedProxy, TheHeadersOfAnyOtherPeerAreIgnored) {
    WebClient direct(Port(), kDirect);
    for (const std::string& forged :
         {ForwardedFor(kClient), "Forwarded: for=" + std::string(kClient) + "\r\n",
          ForwardedFor(kClient) + "Forwarded: for=\"[2001:db8::1]\"\r\n"}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(direct.Get("/login.html", forged).body, fixture::kLogin);
    }
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("request", kDirect, "login.html"), 3));
    for (const std::string& line : server.StdoutLines()) EXPECT_EQ(line.find(kClient), std::string::npos) << line;
}

// A program on the proxy's machine: through the proxy, whatever it writes in front of the proxy's
// entry it is the proxy's address; straight to the room, it is that address too. Either way it
// has the share of one address, which the proxy's connections still on their way do not use.
TEST_F(TrustedProxy, TheProxysOwnAddressIsAClientOfItsOwnWithTheShareOfOne) {
    std::vector<Client> idle(3);
    for (Client& client : idle) ASSERT_TRUE(client.Connect(Port(), kProxy));
    WebClient proxy(Port(), kProxy);
    EXPECT_EQ(proxy.Get("/login.html", ForwardedFor(std::string(kClient) + ", " + kProxy)).body, fixture::kLogin);
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("request", kProxy, "login.html"), 1));
    for (const std::string& line : server.StdoutLines()) EXPECT_EQ(line.find(kClient), std::string::npos) << line;

    std::vector<ChunkedStream> streams;
    for (const std::string user : {"Ann", "Bob"}) {
        proxy.Get("/frames.html?USER=" + user);
        std::optional<ChunkedStream> stream = proxy.OpenStream("/body.html?USER=" + user);
        ASSERT_TRUE(stream) << user;
        streams.push_back(std::move(*stream));
    }
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("stream", kProxy, "USER=Bob"), 1));
    EXPECT_EQ(proxy.Get("/login.html").status, "") << "past the share: closed without a reply";
    EXPECT_EQ(proxy.Get("/login.html", ForwardedFor(kProxy)).status, "") << "the same address, named";
    EXPECT_EQ(proxy.Get("/login.html", ForwardedFor(kClient)).body, fixture::kLogin) << "anyone else goes on";
}

TEST_F(TrustedProxy, TheShareIsEachClientsAndTheProxyHasNone) {
    // More idle connections from the proxy than any address may hold: it carries everyone.
    std::vector<Client> idle(3);
    for (Client& client : idle) ASSERT_TRUE(client.Connect(Port(), kProxy));
    WebClient proxy(Port(), kProxy);
    EXPECT_EQ(proxy.Get("/login.html", ForwardedFor(kClient)).body, fixture::kLogin);

    // Two streams through the proxy use up the client's share of two.
    std::vector<ChunkedStream> streams;
    for (const std::string user : {"Ann", "Bob"}) {
        proxy.Get("/frames.html?USER=" + user, ForwardedFor(kClient));
        std::optional<ChunkedStream> stream = proxy.OpenStream("/body.html?USER=" + user, ForwardedFor(kClient));
        ASSERT_TRUE(stream) << user;
        streams.push_back(std::move(*stream));
    }
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("stream", kClient, "USER=Bob"), 1));
    const WebClient::Reply refused = proxy.Get("/login.html", ForwardedFor(kClient));
    EXPECT_EQ(refused.status, "") << "closed without a reply";
    EXPECT_TRUE(server.WaitForStderrLine("framechat: " + std::string(kClient) +
                                         " holds 2 connections already; another was refused. People behind one "
                                         "router share its address: raise --max-per-address (now 2) to about 2 a "
                                         "person, or 0 for no limit"));
    // Everyone else through the same proxy is served, and so is the proxy's own request.
    EXPECT_EQ(proxy.Get("/login.html", ForwardedFor(kOtherClient)).body, fixture::kLogin);
    EXPECT_EQ(proxy.Get("/login.html").body, fixture::kLogin);
    // A stream that ends gives its share back.
    streams.pop_back();
    EXPECT_TRUE(server.WaitForStdoutLines(Logged("request", kOtherClient, "login.html"), 1));
    EXPECT_TRUE(Eventually([&] { return proxy.Get("/login.html", ForwardedFor(kClient)).body == fixture::kLogin; }));
}

}  // namespace
