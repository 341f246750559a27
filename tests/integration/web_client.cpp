/*
 * Builds HTTP/1.1 requests as plain text, sends each over a fresh connection and takes the reply
 * apart. RequestText writes the head; Exchange reads a reply to its close, while OpenStream stops
 * after the first chunk's size line and hands the live connection over. Both paths store cookies
 * as soon as the header is in, so the next request carries them whatever becomes of the body.
 */
#include "web_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace {

std::string Lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every header line called `name`, trimmed.
std::vector<std::string> HeaderValues(const std::string& headers, const std::string& name) {
    std::vector<std::string> values;
    const std::string wanted = Lower(name);
    for (size_t at = 0; at < headers.size();) {
        // A last line without a line end runs to the end of the text; `at` then passes the size
        // and the loop stops.
        const size_t end = std::min(headers.find("\r\n", at), headers.size());
        const std::string line = headers.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted)
            values.push_back(Trimmed(line.substr(colon + 1)));
        at = end + 2;
    }
    return values;
}

// The size of a chunk from its size line (with its line end); nullopt when it is none.
std::optional<size_t> ChunkSize(const std::string& line) {
    size_t size = 0;
    const char* last = line.data() + line.size() - 2;
    const auto parsed = std::from_chars(line.data(), last, size, 16);
    // The digits must fill the line up to its line end: "1a\r\n" gives 26, while "5;x\r\n" stops
    // at the semicolon and is refused.
    if (line.size() < 3 || parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
    return size;
}

}  // namespace

std::string HeaderOf(const std::string& headers, const std::string& name) {
    const std::vector<std::string> values = HeaderValues(headers, name);
    return values.empty() ? std::string() : values.front();
}

std::string WebClient::RequestText(const std::string& target, const std::string& headers, const std::string& method) const {
    std::string cookies;
    // Joined in name order, as "a=1; b=2".
    for (const auto& [name, value] : cookies_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n"
           "Referer: http://127.0.0.1/\r\n" +
           (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n") + headers + "\r\n";
}

// Attributes such as Path or Secure are dropped, so a cookie goes back on every later request. A
// repeated name replaces the earlier value.
void WebClient::KeepCookies(const std::string& headers) {
    for (const std::string& cookie : HeaderValues(headers, "Set-Cookie")) {
        const std::string pair = cookie.substr(0, cookie.find(';'));
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        cookies_[Trimmed(pair.substr(0, equals))] = Trimmed(pair.substr(equals + 1));
    }
}

WebClient::Reply WebClient::Get(const std::string& target, const std::string& headers) {
    return Exchange(RequestText(target, headers));
}

WebClient::Reply WebClient::PostForm(const std::string& target, const std::string& form) {
    const std::string headers = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n";
    return Exchange(RequestText(target, headers, "POST") + form);
}

WebClient::Reply WebClient::Exchange(const std::string& request) {
    // Until a full header arrives the reply stays empty, so an empty status means that no usable
    // answer came.
    Reply reply;
    Client client;
    if (!client.Connect(port_, from_) || !client.Send(request)) return reply;
    const Client::Reply head = client.ReadThrough("\r\n\r\n");
    if (head.end != Client::End::Data) return reply;
    const size_t statusEnd = head.data.find("\r\n");
    reply.status = head.data.substr(0, statusEnd);
    // The 4 is the status line's end plus the closing blank line: of "HTTP/1.1 200 OK\r\nA:
    // b\r\n\r\n", 25 long with statusEnd 15, the 6 characters "A: b\r\n" remain.
    reply.headers = head.data.substr(statusEnd + 2, head.data.size() - statusEnd - 4);
    KeepCookies(reply.headers);
    if (Lower(HeaderOf(reply.headers, "Transfer-Encoding")) != "chunked") {
        const Client::Reply body = client.ReadToEof();
        reply.body = body.data;
        reply.complete = body.Eof();
        return reply;
    }
    const std::optional<size_t> first = ChunkSize(client.ReadThrough("\r\n").data);
    if (!first) return reply;
    // A first size of 0 is an empty body: just the blank line and the close may follow.
    if (*first == 0) {
        reply.complete = client.ReadExactly(2).data == "\r\n" && client.ReadToEof().Eof();
        return reply;
    }
    // The first size line is already consumed, so its value goes along with the connection.
    ChunkedStream body(std::move(client), *first);
    const Client::Reply rest = body.ReadToEof();
    reply.body = rest.data;
    reply.complete = body.Terminated() && rest.Eof();
    return reply;
}

std::optional<ChunkedStream> WebClient::OpenStream(const std::string& target, const std::string& headers,
                                                   std::string* header) {
    Client client;
    if (!client.Connect(port_, from_) || !client.Send(RequestText(target, headers))) return std::nullopt;
    const Client::Reply head = client.ReadThrough("\r\n\r\n");
    // Filled before the checks, so a caller can see the header of a reply that yields no stream.
    if (header) *header = head.data;
    if (head.end != Client::End::Data) return std::nullopt;
    KeepCookies(head.data);
    if (Lower(HeaderOf(head.data, "Transfer-Encoding")) != "chunked") return std::nullopt;
    const std::optional<size_t> first = ChunkSize(client.ReadThrough("\r\n").data);
    if (!first || *first == 0) return std::nullopt;
    return ChunkedStream(std::move(client), *first);
}
