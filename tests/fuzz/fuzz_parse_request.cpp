// Fuzzes the request parser and the header lines with whatever a peer might send. Properties:
//   - ParseRequest: the only failures are the cursor's own (the intake answers them with the
//     not-found reply); a cut request's page holds no "?", its query is what followed the first
//     "?", its parameters put back together with "&" give the query again, and its header lines
//     are HeaderLines of the text;
//   - the completeness tests are pure, and what a prefix of the text has settled (the request line
//     is complete, the header lines have ended, where the body begins) the whole text keeps, but
//     for a blank line that ended in a bare CR and turns out to be CR LF;
//   - the header lines are a piece of the text after the request line, and each header value is
//     trimmed, holds no line end, and is found whatever the case of the name asked for.
#include "finding.h"
#include "http/parse_request.h"
#include "http/request_headers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Join(const std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "&" : "") + pieces[i];
    return joined;
}

void CheckParsed(const std::string& received) {
    Strings cursor;
    const std::optional<HttpRequest> parsed = ParseRequest(cursor, received, "192.0.2.1");
    if (!parsed) return;
    const HttpRequest& request = *parsed;
    Check(request.RemoteAddress == "192.0.2.1", "the address changed");
    Check(request.Page.find('?') == std::string::npos, "a page holds a \"?\"");
    if (request.Params) {
        Check(request.Params->empty() == request.Query.empty(), "parameters without a query");
        Check(Join(*request.Params) == request.Query, "the parameters do not give the query");
        Check(received.find('?') != std::string::npos, "a query without a \"?\"");
    } else {
        Check(request.Query.empty(), "a query without parameters");
    }
    Check(request.Method.find(' ') == std::string::npos, "a method holds a blank");
    Check(request.Headers == HeaderLines(received), "the request's header lines are not the text's");
}

void CheckHeaders(std::string_view received) {
    const std::string headers = HeaderLines(received);
    if (!RequestLineComplete(received)) Check(headers.empty(), "header lines before the request line ended");
    Check(received.find(headers) != std::string_view::npos, "the header lines are not a piece of the text");
    static constexpr std::string_view kNames[][2] = {
        {"host", "HOST"}, {"cookie", "Cookie"}, {"content-length", "Content-LENGTH"}, {"x-forwarded-for", "X-Forwarded-For"}};
    for (const auto& name : kNames) {
        const std::vector<std::string_view> values = HeaderValues(headers, name[0]);
        Check(values == HeaderValues(headers, name[1]), "a header's name was matched with its case");
        for (const std::string_view value : values) {
            Check(value.find_first_of("\r\n") == std::string_view::npos, "a header value holds a line end");
            Check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                                    value.back() != '\t'),
                  "a header value is not trimmed");
        }
        const std::optional<std::string_view> first = HeaderValue(headers, name[0]);
        Check(first ? !values.empty() && *first == values.front() : values.empty(), "HeaderValue is not the first value");
    }
}

// What `prefix` has settled, `whole` (which continues it) keeps.
void CheckPrefix(std::string_view whole, size_t cut) {
    const std::string_view prefix = whole.substr(0, cut);
    if (RequestLineComplete(prefix)) Check(RequestLineComplete(whole), "a complete request line became incomplete");
    if (RequestComplete(prefix)) Check(RequestComplete(whole), "a complete request became incomplete");
    const size_t begin = BodyStart(prefix);
    if (begin == std::string_view::npos) return;
    const bool crThenLf = prefix.ends_with('\r') && begin == prefix.size() && cut < whole.size() && whole[cut] == '\n';
    Check(BodyStart(whole) == begin + (crThenLf ? 1 : 0), "the body moved when more came");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string received(reinterpret_cast<const char*>(data), size);
    const bool lineComplete = RequestLineComplete(received);
    const bool complete = RequestComplete(received);
    Check(lineComplete == RequestLineComplete(received) && complete == RequestComplete(received), "not pure");
    Check(!complete || lineComplete, "a request complete before its request line");
    const size_t begin = BodyStart(received);
    Check(begin == std::string::npos || (complete && begin <= size), "a body where the request is not complete");

    CheckParsed(received);
    CheckHeaders(received);
    // Every cut of a short text, and a few of a long one, as the text may come in pieces.
    if (size <= 64) {
        for (size_t cut = 0; cut <= size; ++cut) CheckPrefix(received, cut);
    } else {
        for (const size_t cut : {size / 4, size / 2, size - 1}) CheckPrefix(received, cut);
    }
    return 0;
}
