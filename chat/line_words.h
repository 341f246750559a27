// The words of a stored line as its readers see them, for the search index: the markup goes, the
// room's five escapes (&amp; &lt; &gt; &quot; &#39;) become their characters again, every run of
// white space becomes one blank, and the time of day that opens a line goes too, since a search
// for "12" should find what was said, not when. Text that is not markup is kept as it is; the
// result is never longer than the line.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] std::string LineWords(std::string_view bytes);
