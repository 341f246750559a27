// Fuzzes UrlDecode: the result is never longer than the text, a text without "%" only has its
// pluses turned into blanks, and the result equals a plain, slow rendering of the same rules
// (cut at every "%", collect the escapes, replace each one over the whole text in turn). The
// fast decoder skips passes it knows would find nothing; this shows that it skips nothing else.
#include "text/query.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PlainDecode(std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at; (at = text.find('%', start)) != std::string::npos; start = at + 1) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));

    std::vector<std::pair<std::string, char>> escapes;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string head = pieces[i].substr(0, 2);
        if (head.empty()) continue;
        int code = 0;
        bool hex = true;
        for (const char c : head) {
            hex = hex && Hex(c) >= 0;
            code = code * 16 + std::max(Hex(c), 0);
        }
        if (hex) escapes.emplace_back("%" + head, static_cast<char>(code));
    }

    for (const auto& [escape, c] : escapes) {
        std::string next;
        size_t done = 0;
        for (size_t at; (at = text.find(escape, done)) != std::string::npos; done = at + escape.size()) {
            next += text.substr(done, at - done);
            next += c;
        }
        next += text.substr(done);
        text = next;
    }
    return text;
}

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = UrlDecode(text);
    if (decoded.size() > text.size()) Finding("UrlDecode made the text longer");
    if (text.find('%') == std::string::npos) {
        std::string blanks = text;
        std::replace(blanks.begin(), blanks.end(), '+', ' ');
        if (decoded != blanks) Finding("a text without escapes changed beyond its pluses");
    }
    if (decoded != PlainDecode(text)) Finding("UrlDecode differs from the plain rendering of its rules");
    return 0;
}
