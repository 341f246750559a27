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
};

std::optional<HttpRequest> ParseRequest(Strings& StrCursor, const std::string& raw, const std::string& address);

// True once the received text, past its leading spaces and line breaks, holds a line end: the
// request line is then complete, whatever is still to come.
bool RequestLineComplete(std::string_view received);
