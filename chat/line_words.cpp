#include "chat/line_words.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, char>, 5> kEscapes{{
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text after an opening "(time) ": the room's lines begin so, within a few characters.
std::string_view WithoutTime(std::string_view text) {
    constexpr size_t kLongestTime = 16;
    if (text.empty() || text.front() != '(') return text;
    const size_t close = text.find(')');
    if (close > kLongestTime) return text;  // npos too
    text.remove_prefix(close + 1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

}  // namespace

std::string LineWords(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    bool blankDue = false;
    const auto put = [&](char c) {
        if (c == '\x01' || c == '\x02') return;  // a found line's marks; never shown anyway
        if (Blank(c)) {
            blankDue = !text.empty();
            return;
        }
        if (blankDue) text += ' ';
        blankDue = false;
        text += c;
    };
    for (size_t at = 0; at < bytes.size();) {
        if (bytes[at] == '<') {
            // A comment ends at "-->", any other tag at its ">"; one left open ends the line.
            const bool comment = bytes.substr(at, 4) == "<!--";
            const size_t end = comment ? bytes.find("-->", at + 4) : bytes.find('>', at + 1);
            if (end == std::string_view::npos) break;
            at = end + (comment ? 3 : 1);
            if (blankDue || !text.empty()) blankDue = true;  // a tag such as <br> parts words
            continue;
        }
        if (bytes[at] == '&') {
            bool decoded = false;
            for (const auto& [escape, c] : kEscapes)
                if (bytes.substr(at, escape.size()) == escape) {
                    put(c);
                    at += escape.size();
                    decoded = true;
                    break;
                }
            if (decoded) continue;
        }
        put(bytes[at++]);
    }
    return std::string(WithoutTime(text));
}
