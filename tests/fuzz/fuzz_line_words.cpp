// Fuzzes the words the search index takes from a stored line, on what a peer could make a line
// hold and on lines as the room writes them. Properties: the words are never longer than the line,
// one blank apart, without the found line's marks, trimmed; and the words of a line the room wrote
// are its poster's words and the text as it was said (its escapes undone, its white space folded),
// without the time of day.
#include "finding.h"
#include "chat/line_words.h"
#include "text/html.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text with its marks gone and every run of white space one blank, trimmed.
std::string Folded(std::string_view text) {
    std::string folded;
    bool blank = false;
    for (const char c : text) {
        if (c == '\x01' || c == '\x02') continue;
        if (Blank(c)) {
            blank = !folded.empty();
            continue;
        }
        if (blank) folded += ' ';
        blank = false;
        folded += c;
    }
    return folded;
}

void CheckWords(std::string_view line) {
    const std::string words = LineWords(line);
    Check(words.size() <= line.size(), "the words are longer than the line");
    Check(words.find_first_of("\t\r\n\x01\x02") == std::string::npos && words.find("  ") == std::string::npos,
          "the words hold white space that is not one blank, or a mark");
    Check(words.empty() || (words.front() != ' ' && words.back() != ' '), "the words are not trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckWords(text);

    const std::string line = "<br></a>(12:00:00) Ann says the room : " + HtmlEscape(text) + "<br>\r\n\r\n";
    CheckWords(line);
    const std::string said = Folded(text);
    const std::string expected = "Ann says the room :" + (said.empty() ? "" : " " + said);
    Check(LineWords(line) == expected, "the words of a line the room wrote are not what was said");
    return 0;
}
