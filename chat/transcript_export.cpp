/*
 * Turns stored transcript lines into one of three output forms and streams them to the caller's
 * `write`. ExportTranscript sends the page start for HTML, lets ReadTranscript hand over one line
 * at a time, formats each through ExportedLine, and closes the page at the end. Text and HTML
 * share Said, which takes the escaping function as a parameter, while JSON Lines builds its object
 * field by field. A `write` that returns false stops the reading and turns the result into a
 * failure.
 */
#include "chat/transcript_export.h"

#include "text/html.h"
#include "text/iso_time.h"
#include "base/log_text.h"
#include "base/utf8.h"


namespace {

// The class names styled here are the ones ExportedLine puts on its elements, and the tags left
// open are closed by kPageEnd, so change them together.
constexpr std::string_view kPageStart = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>framechat transcript</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; padding: .4rem .7rem; background: #000; color: #e6e6e6;
         font: 15px/1.35 system-ui, sans-serif; overflow-wrap: anywhere; }
  h1 { font-size: 1rem; color: #9aa4ae; font-weight: 600; }
  .line { padding: .12rem 0; }
  .time { color: #8a949e; }
  .name { font-weight: 600; }
</style>
</head>
<body>
<main>
<h1>framechat transcript</h1>
)";
constexpr std::string_view kPageEnd = "</main>\n</body>\n</html>\n";

// "2027-01-02 10:30:07 UTC": the ISO time without its fraction, for a reader.
std::string ReadableTime(int64_t utcMs) {
    const std::string iso = IsoUtcText(utcMs);
    // Characters 0 to 9 are the date and 11 to 18 the time of day; the separator at 10 and all
    // from 19 on are dropped. This relies on a four-digit year.
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

// The line after its poster's name, as the room shows it.
std::string Said(const StoredLine& line, std::string (*shown)(std::string_view)) {
    // Each part is escaped by itself, so the separators stay literal. With text "hi" but an empty
    // action and addressee the result is "  : hi".
    std::string said = shown(line.action.value_or(""));
    if (!line.text) return said;
    // Here and in ExportedLine, appended piece by piece: a literal joined to a temporary string
    // makes GCC 12 warn, wrongly, of an overlapping copy in an optimised build.
    said += ' ';
    said += shown(line.addressee.value_or(""));
    said += " : ";
    said += shown(*line.text);
    return said;
}

// Escaped as the logs are, but for tabs, which the room keeps in a line and which move no text.
std::string AsText(std::string_view value) {
    std::string out;
    for (size_t at = 0;;) {
        const size_t tab = value.find('\t', at);
        // After the last tab `tab` is npos, which makes substr take the rest; a value ending in a
        // tab gives an empty last piece.
        out += EscapeForLog(value.substr(at, tab == std::string_view::npos ? tab : tab - at));
        if (tab == std::string_view::npos) return out;
        out += '\t';
        at = tab + 1;
    }
}
std::string AsHtml(std::string_view value) { return HtmlEscape(value); }

void AppendJsonString(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto unit = [&](char32_t code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
    };
    // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
    // 0x7e), so they reach the decoder.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    out += '"';
    for (size_t at = 0; at < value.size();) {
        // Most of a line is plain ASCII, which goes as it is, a run at a time.
        size_t run = at;
        while (run < value.size() && plain(value[run])) ++run;
        out.append(value.substr(at, run - at));
        at = run;
        if (at == value.size()) break;
        const Utf8Step step = DecodeUtf8(value, at);
        at += step.length;
        const char32_t code = step.valid ? step.code : U'\uFFFD';
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (code >= 0x20 && code < 0x7f) {
                    out += char(code);
                } else if (code < 0x10000) {
                    unit(code);
                } else {
                    unit(0xD800 + ((code - 0x10000) >> 10));
                    unit(0xDC00 + ((code - 0x10000) & 0x3ff));
                }
        }
    }
    out += '"';
}

void AppendJsonField(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    // A size of 1 means only the opening brace is there, so the first field gets no comma. `name`
    // goes in unescaped and must need no escaping.
    out += out.size() == 1 ? "\"" : ",\"";
    out += name;
    out += "\":";
    // An absent value becomes null, an empty one "", so a reader can tell them apart.
    if (value)
        AppendJsonString(out, *value);
    else
        out += "null";
}

}  // namespace

std::optional<ExportFormat> ExportFormatNamed(std::string_view name) {
    if (name == "text") return ExportFormat::Text;
    if (name == "html") return ExportFormat::Html;
    if (name == "jsonl") return ExportFormat::Jsonl;
    return std::nullopt;
}

std::string ExportedLine(const StoredLine& line, ExportFormat format) {
    switch (format) {
        case ExportFormat::Text: {
            std::string out = "(";
            out += ReadableTime(line.timeUtcMs);
            out += ") ";
            out += AsText(line.poster);
            out += ' ';
            out += Said(line, AsText);
            out += '\n';
            return out;
        }
        case ExportFormat::Html: {
            std::string out = "<div class=line><span class=time>(";
            out += ReadableTime(line.timeUtcMs);
            out += ")</span> <span class=name>";
            out += AsHtml(line.poster);
            out += "</span> ";
            out += Said(line, AsHtml);
            out += "</div>\n";
            return out;
        }
        case ExportFormat::Jsonl: {
            std::string out = "{";
            AppendJsonField(out, "time", IsoUtcText(line.timeUtcMs));
            AppendJsonField(out, "name", line.poster);
            AppendJsonField(out, "action", line.action);
            AppendJsonField(out, "addressee", line.addressee);
            AppendJsonField(out, "text", line.text);
            AppendJsonField(out, "address", line.address);
            return out + "}\n";
        }
    }
    return {};
}

Result<int64_t> ExportTranscript(const std::string& dir, ExportFormat format, const LineRange& range,
                                 const std::function<bool(std::string_view)>& write) {
    bool written = format != ExportFormat::Html || write(kPageStart);
    // A stopped read still returns a count as a success, so `written`, captured by reference, is
    // what carries the output's failure past it.
    const Result<int64_t> lines =
        !written ? Result<int64_t>(0) : ReadTranscript(dir, range, [&](const StoredLine& line) {
            written = write(ExportedLine(line, format));
            return written;
        });
    // A failed read is reported as it is; an HTML page start already sent is not taken back.
    if (!lines) return lines;
    // A range without lines still gets its page end, so the HTML is complete.
    if (written && format == ExportFormat::Html) written = write(kPageEnd);
    if (!written) return Failure{"cannot write the transcript out: the output failed"};
    return lines;
}
