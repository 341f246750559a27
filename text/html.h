// Markup stripping and escaping for the chat pages. StripHtml (HtmlToText does the work) is a
// cut at the angle brackets, not a parser: everything up to the first ">" after a "<" goes, a
// tag whose name starts with "br" becomes CR LF, and "&nbsp;" becomes a blank; quotes, comments
// and other entities get no special treatment. HtmlEscape makes any text safe to put into a
// page. Texts are bytes; bytes 128 to 255 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] std::string HtmlToText(std::string_view text);

// Gives exactly what HtmlToText gives; the chat code calls this one.
[[nodiscard]] std::string StripHtml(std::string_view text);

// & < > " ' become &amp; &lt; &gt; &quot; &#39;; every other byte stays.
[[nodiscard]] std::string HtmlEscape(std::string_view text);
