#include "chat/shown_name.h"

#include "text/html.h"
#include "text/query.h"

#include <algorithm>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trimmed(std::string text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

size_t CodePoints(std::string_view text) {
    return size_t(std::count_if(text.begin(), text.end(),
                                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string ShownName(std::string_view received) { return Trimmed(StripHtml(UrlDecode(received))); }

std::optional<std::string> AcceptableShownName(std::string_view received) {
    if (received.size() > kMaxReceivedNameBytes) return std::nullopt;
    std::string shown = ShownName(received);
    if (CodePoints(shown) > kMaxShownChars || HtmlEscape(shown).size() > kMaxEscapedBytes) return std::nullopt;
    return shown;
}
