// ExpandEscapes: the three escapes of the server's header templates. Backslash-n becomes CR LF,
// backslash-t a TAB, backslash-q a double quote, in that order, each over the whole text. Any
// other backslash pair stays as it is; there is no escape for the backslash itself.
#pragma once

#include <string>
#include <string_view>

std::string ExpandEscapes(std::string_view text);
