// Fuzzes UrlDecode: the result is never longer than the text, a text without "%" only has its
// pluses turned into blanks, and the result equals a plain rendering of the same rules (cut at
// every "%", and decode the digits at the start of each piece once).
#include "finding.h"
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

    // Each piece after a "%" starts with its escape's digits or not; nothing is read twice.
    std::string decoded = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string head = pieces[i].substr(0, 2);
        int code = 0;
        bool hex = !head.empty();
        for (const char c : head) {
            hex = hex && Hex(c) >= 0;
            code = code * 16 + std::max(Hex(c), 0);
        }
        decoded += hex ? std::string(1, static_cast<char>(code)) + pieces[i].substr(head.size()) : "%" + pieces[i];
    }
    return decoded;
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
