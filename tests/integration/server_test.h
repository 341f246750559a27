// ServerTest: a test with a framechat of its own, started before the test on a free port with the
// small fixture pages below, so that replies can be compared byte for byte. After the test the
// server must end cleanly on SIGTERM; a crash or a hang on the way fails the test.
#pragma once

#include "client.h"
#include "eventually.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fixture {

inline const std::string kLogin = "<p>login page</p>\n";
inline const std::string kFrames = "frames user=[%USERNAME%] says=[%SAYS%] again=[%USERNAME%]\n";
inline const std::string kBanner = "banner name=[%USERNAME%]\n<select>\n%CHATTERS%</select>\n";
inline const std::string kSorry = "<p>sorry, taken</p>\n";

inline PageFiles Pages() {
    return {{"login.html", kLogin}, {"frames.html", kFrames}, {"banner.html", kBanner},
            {"sorry.html", kSorry}};
}

// What every page's header adds to the standard header's lines.
inline const std::string kPageHeaderLines =
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n";
// The header in front of every one-shot page.
inline const std::string kHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n" + kPageHeaderLines + "\r\n";
// The same with another status ("403 Forbidden").
inline std::string StatusHeader(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nConnection: Close\r\n" + kPageHeaderLines + "\r\n";
}
inline const std::string kNotFound = kHeader + "<html><h1>Opps cant find your page!";
inline const std::string kFileMissing = kHeader + "<html><h1>Resource Not Found";
inline const std::string kRedirect = "HTTP/1.1 301 Found\r\nLocation: \\login.html\r\n\r\n";

// What a browser sends for a path from one of the room's own pages (a browser without Fetch
// Metadata, which names the page in Referer); `headers`: further header lines, each with its
// line end.
inline std::string Get(std::string_view path, std::string_view headers = {}) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nReferer: http://127.0.0.1/\r\n" +
           std::string(headers) + "\r\n";
}

// The connection loops the server runs on (server_process.h): slot numbers are each loop's own.
inline int Loops() {
    const char* loops = std::getenv("FRAMECHAT_TEST_LOOPS");
    return loops ? std::atoi(loops) : 1;
}

}  // namespace fixture

class ServerTest : public testing::Test {
protected:
    explicit ServerTest(PageFiles pages = fixture::Pages(), std::vector<std::string> args = {})
        : server(std::move(pages), std::move(args)) {}

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
    }

    void TearDown() override {
        // A server that never came up has failed the test already.
        if (server.Port() != 0) {
            EXPECT_EQ(server.Stop(), 0) << "the server must end with status 0 on SIGTERM";
        }
    }

    uint16_t Port() const { return server.Port(); }

    // One request on a connection of its own, read until the server closes.
    Client::Reply Request(std::string_view text, const std::string& from = {}) {
        return Exchange(Port(), text, from);
    }
    Client::Reply Get(std::string_view path, const std::string& from = {}, std::string_view headers = {}) {
        return Request(fixture::Get(path, headers), from);
    }

    // The server still answers an ordinary request completely.
    void ExpectServesLogin() {
        const Client::Reply reply = Get("/login.html");
        EXPECT_EQ(reply.data, fixture::kHeader + fixture::kLogin);
        EXPECT_TRUE(reply.Eof());
    }

    ServerProcess server;
};
