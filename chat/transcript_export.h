// The transcript out: every stored line of DIR/room.sqlite3 within a range of time, written as
// plain text, as a standalone HTML page that reads like the room, or as JSON Lines, one object a
// line. It reads the live file through the transcript's reader (transcript_reader.h), so it works
// while a server uses the file, and it is the room's backup. What it writes goes out a line at a
// time, so a transcript of any size takes no more memory than its longest line.
//
// Text: "(2027-01-02 10:30:07 UTC) NAME ACTION ADDRESSEE : TEXT", the room's own form, with
// control and format characters but tab written as escapes, so that no line can forge another or
// reach a terminal. HTML: the same lines, every value escaped. JSON Lines: {"time", "name", "action",
// "addressee", "text", "address"}, the time in ISO 8601 UTC, plain ASCII with every other
// character escaped (non-BMP ones as surrogate pairs, bytes that are not UTF-8 as U+FFFD); a line
// of the room's own ("leaves the room") has null for its addressee and text.
#pragma once

#include "chat/transcript_reader.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class ExportFormat { Text, Html, Jsonl };

// "text", "html" or "jsonl", as the command line names them.
[[nodiscard]] std::optional<ExportFormat> ExportFormatNamed(std::string_view name);

// One line in `format` (for Html, a line of the page's body), ending with a line feed.
[[nodiscard]] std::string ExportedLine(const StoredLine& line, ExportFormat format);

// Writes the lines of DIR's transcript within `range` in `format` to `write`, a piece at a time;
// a `write` that returns false ends the export with a failure. How many lines went out.
Result<int64_t> ExportTranscript(const std::string& dir, ExportFormat format, const LineRange& range,
                                 const std::function<bool(std::string_view)>& write);
