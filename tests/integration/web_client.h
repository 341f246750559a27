// WebClient: a browser's side of the tests that go through a proxy or name a client of their own:
// requests with header lines of the test's choosing, from a loopback address of its choosing, to
// the server or to a proxy in front of it. Like a browser on one site it keeps every cookie a
// reply sets and sends them all back with each later request. A reply is read to the close; a
// chunked body, as a proxy sends it, is decoded strictly. A stream's body is handed over as a
// ChunkedStream.
#pragma once

#include "chunked_stream.h"

#include <map>
#include <optional>
#include <string>

class WebClient {
public:
    struct Reply {
        std::string status;   // the status line, without its line end
        std::string headers;  // the header lines after it, each with its line end
        std::string body;     // decoded when it came chunked
        bool complete = false;  // the whole reply came, and then the close
    };

    // `port` on 127.0.0.1; `from`: the loopback address to connect from (empty: the system's).
    WebClient(uint16_t port, std::string from = {}) : port_(port), from_(std::move(from)) {}

    // GET `target` with `headers` (each line with its line end) and the cookies kept so far.
    Reply Get(const std::string& target, const std::string& headers = {});
    // POST `form` (application/x-www-form-urlencoded) to `target`, with the cookies kept so far.
    Reply PostForm(const std::string& target, const std::string& form);
    // The request Get sends, or with another method its head.
    std::string RequestText(const std::string& target, const std::string& headers = {},
                            const std::string& method = "GET") const;
    // Opens a stream: reads its header (into `header` when given) and hands over its body. Nothing
    // when the reply is no chunked one.
    std::optional<ChunkedStream> OpenStream(const std::string& target, const std::string& headers = {},
                                            std::string* header = nullptr);

    const std::map<std::string, std::string>& Cookies() const { return cookies_; }

private:
    Reply Exchange(const std::string& request);
    void KeepCookies(const std::string& headers);

    uint16_t port_;
    std::string from_;
    std::map<std::string, std::string> cookies_;
};

// The value of the first header line called `name` (any case), trimmed; empty when there is none.
std::string HeaderOf(const std::string& headers, const std::string& name);
