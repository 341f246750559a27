/*
 * Reduces a received name to plain text: decoding comes first, so percent-encoded markup is
 * stripped too.
 */
#include "chat/shown_name.h"

#include "text/html.h"
#include "text/query.h"

#include <algorithm>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trimmed(std::string text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsSpace).base();
    // In all-space text `first` is the end and `last` the beginning, giving an empty string.
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

std::string ShownName(std::string_view received) { return Trimmed(StripHtml(UrlDecode(received))); }

