// Log lines that a peer cannot forge: whatever part of a line a peer chose, it cannot end the
// line, start a new one, move the cursor or reorder the text around it on a terminal or in a
// viewer. C0 controls (tab included) and DEL are written as \xNN, C1 controls, format characters
// (Cf, which holds the bidi controls and the zero-width characters) and line or paragraph
// separators as \u{XXXX}, and bytes that are not UTF-8 as \xNN; everything else stays as it is,
// a backslash too, so the escapes read back only as far as a person needs them to.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] std::string EscapeForLog(std::string_view text);
