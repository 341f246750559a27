// ParseRequest: cuts the received text of one request into an HttpRequest with the string
// cursor. Only the request line counts: the method before the first space, the page between the
// first and the next space (its first character, normally "/", dropped), and the query after the
// page's first "?", cut at every "&". Nothing is URL-decoded.
//
// Text that cannot be cut that way (no space, no second space, two spaces in a row, more than the
// cursor's range) gives no request: the cursor's own errors stay in here, and the caller answers
// with the not-found reply.
#pragma once

#include "text/query.h"
#include "text/strings.h"

#include <optional>
#include <string>
#include <string_view>

struct HttpRequest {
    std::string RemoteAddress;
    std::string Page;
    std::string Method;
    ParamList Params;  // no list at all when the page text has no "?"
    std::string Query;
    // The header lines after the request line, as received, up to the empty line that ends them
    // (or as far as they came). Only a few are read: see request_headers.h.
    std::string Headers;
    // It reached the room over TLS: a trusted proxy said so (client_address.h).
    bool Secure = false;
};

[[nodiscard]] std::optional<HttpRequest> ParseRequest(Strings& StrCursor, const std::string& raw, const std::string& address);

// True once the received text, past its leading spaces and line breaks, holds a line end: the
// request line is then complete, whatever is still to come.
bool RequestLineComplete(std::string_view received);

// True once nothing more of the request is to be waited for: the request line is complete and
// either names no HTTP version (such a request has no header lines) or its header lines have
// ended with an empty line.
bool RequestComplete(std::string_view received);

// Where the body begins: past the empty line that ends the header lines; npos while they have not
// ended.
size_t BodyStart(std::string_view received);

// The parameters of a form body stand in place of the query's: `Query` becomes the body and
// `Params` its pieces, cut as a query is.
void TakeFormBody(HttpRequest& request, std::string_view body);

// The header lines of the received text: what follows the request line's end, up to the empty
// line that ends them; as far as they came when no empty line has come yet.
std::string HeaderLines(std::string_view received);
