// HtmlToText cuts the text at every "<" and treats each piece, the first one included: with a
// ">" in it, everything up to that ">" goes, and a piece starting with "br" gets CR LF in front
// of what is left; a piece that is then exactly CR LF becomes empty, so a break right before
// another tag or at the end gives no line. A "<" without a ">" after it just disappears.
// Positions are std::size_t, so pieces of any length are treated alike.
#include "text/html.h"

#include "text/replace_all.h"

namespace {

constexpr std::string_view kLineBreak = "\r\n";

// Appends one piece (the text between two "<" signs) as it stands after stripping.
void AppendPiece(std::string_view piece, std::string& result) {
    const size_t close = piece.find('>');
    if (close == std::string_view::npos) {
        result.append(piece);
        return;
    }
    const bool lineBreak = piece.substr(0, 2) == "br";
    const std::string_view rest = piece.substr(close + 1);
    if (lineBreak) {
        if (!rest.empty()) {
            result.append(kLineBreak);
            result.append(rest);
        }
        return;
    }
    if (rest != kLineBreak) result.append(rest);
}

}  // namespace

std::string HtmlToText(std::string_view input) {
    const std::string text = ReplaceAll(input, "&nbsp;", " ");
    const std::string_view view(text);
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (;;) {
        const size_t open = view.find('<', start);
        AppendPiece(view.substr(start, open == std::string_view::npos ? std::string_view::npos : open - start), result);
        if (open == std::string_view::npos) break;
        start = open + 1;
    }
    return result;
}

std::string StripHtml(std::string_view text) { return HtmlToText(text); }

std::string HtmlEscape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&#39;"; break;
            default: result += c; break;
        }
    }
    return result;
}
