/*
 * Decides from a request's header lines and received bytes whether its form body needs no reading,
 * is still coming, is complete or is refused. CheckBody tests in a fixed order: chunked coding
 * first, then a readable length, then its size, and only then the body's bytes. Refusals carry
 * views of string literals, so these outlive the check. CarriesForm answers a separate question
 * about the type, which CheckBody does not ask.
 */
#include "http/request_body.h"

#include "http/parse_request.h"
#include "http/request_headers.h"
#include "net/socket_limits.h"

#include <charconv>
#include <vector>

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

BodyCheck Refused(std::string_view status, std::string_view page) {
    BodyCheck check;
    check.state = BodyCheck::State::Refused;
    check.status = status;
    check.page = page;
    return check;
}

BodyCheck TooLarge() {
    return Refused("413 Content Too Large",
                   "<html><h1>Not taken</h1><p>The form is larger than the room takes (16 KiB).");
}

BodyCheck NeedsLength() {
    return Refused("411 Length Required",
                   "<html><h1>Not taken</h1><p>A form must come whole, with its length (Content-Length), "
                   "not in chunks.");
}

BodyCheck BadLength() {
    return Refused("400 Bad Request", "<html><h1>Not taken</h1><p>The form's length cannot be read.");
}

// The method: the text before the first space, past leading spaces, as the parser cuts it.
std::string_view MethodOf(std::string_view received) {
    const size_t first = received.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    received.remove_prefix(first);
    return received.substr(0, received.find(' '));
}

// The one length that every Content-Length line gives: not given when there is none, not readable
// when one is no number or two differ.
struct Length {
    bool given = false;
    bool readable = true;
    size_t bytes = 0;
};

Length LengthOf(std::string_view headers) {
    Length length;
    for (std::string_view value : HeaderValues(headers, "Content-Length")) {
        size_t bytes = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
        // The number must fill the whole value: "12 12" stops early, while "-1" and an overflowing
        // number fail to parse. Equal repeats pass, compared as numbers: "12" and "012" agree.
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            (length.given && bytes != length.bytes)) {
            length.readable = false;
            return length;
        }
        length.given = true;
        length.bytes = bytes;
    }
    return length;
}

}  // namespace

BodyCheck CheckBody(std::string_view received, bool noMore) {
    if (MethodOf(received) != "POST") return {};
    const std::string headers = HeaderLines(received);
    // Tested before the length, so a Content-Length beside it does not get the body accepted.
    if (HeaderValue(headers, "Transfer-Encoding")) return NeedsLength();
    const Length length = LengthOf(headers);
    if (!length.readable) return BadLength();
    if (!length.given) return NeedsLength();
    if (length.bytes > kMaxFormBodyBytes) return TooLarge();
    const size_t begin = BodyStart(received);
    BodyCheck check;
    check.begin = begin;
    check.length = length.bytes;
    // BodyStart gives npos without the closing empty line; the first test then keeps the
    // subtraction from wrapping. With begin 200 and length 50, 250 received bytes are whole and
    // 249 are not.
    if (begin <= received.size() && received.size() - begin >= length.bytes) {
        check.state = BodyCheck::State::Whole;
        return check;
    }
    if (!noMore) {
        check.state = BodyCheck::State::Waiting;
        return check;
    }
    // The input limit cut it, or the peer stopped short of its own length.
    if (received.size() >= kRequestInputLimit) return TooLarge();
    return Refused("400 Bad Request", "<html><h1>Not taken</h1><p>The form ended before its length.");
}

bool CarriesForm(std::string_view headers) {
    const std::optional<std::string_view> type = HeaderValue(headers, "Content-Type");
    if (!type) return false;
    const std::string_view media = type->substr(0, type->find(';'));
    const size_t end = media.find_last_not_of(" \t");
    // For a blank type find_last_not_of gives npos, and npos + 1 wraps to 0, which fails here.
    // Past this test media has at least 33 characters, so the loop's indexing stays inside it.
    if (end + 1 != kFormType.size()) return false;
    for (size_t i = 0; i < kFormType.size(); ++i) {
        const char c = media[i] >= 'A' && media[i] <= 'Z' ? char(media[i] - 'A' + 'a') : media[i];
        if (c != kFormType[i]) return false;
    }
    return true;
}
