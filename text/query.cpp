// GetParam, UrlDecode and their helpers.
//
// UrlDecode keeps its replace-in-order results exactly (a later escape may decode text that an
// earlier replacement produced), yet stays fast on 32,767 characters of peer input: each pass
// builds a new text in one linear scan, and an index of the escapes the current text holds lets
// a pass that would find nothing be skipped at once, without scanning.
#include "text/query.h"

#include "text/replace_all.h"

#include <algorithm>
#include <bitset>
#include <cstring>

namespace {

constexpr size_t kLongestHead = 2;  // hexadecimal digits after a "%"

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

unsigned Byte(char c) { return static_cast<unsigned char>(c); }

// Which one- and two-character escapes ("%" and the bytes after it) occur in a text.
class EscapeIndex {
public:
    explicit EscapeIndex(const std::string& text) { Rebuild(text); }

    // A plain scan: texts full of "%" are the slow case, and they defeat a search for each "%".
    void Rebuild(const std::string& text) {
        oneByte_.reset();
        twoBytes_.reset();
        const size_t size = text.size();
        for (size_t at = 0; at + 1 < size; ++at) {
            if (text[at] != '%') continue;
            const unsigned next = Byte(text[at + 1]);
            oneByte_.set(next);
            if (at + 2 < size) twoBytes_.set(next << 8 | Byte(text[at + 2]));
        }
    }

    bool Holds(const std::string& escape) const {
        if (escape.size() == 2) return oneByte_.test(Byte(escape[1]));
        return twoBytes_.test(Byte(escape[1]) << 8 | Byte(escape[2]));
    }

private:
    std::bitset<256> oneByte_;
    std::bitset<256 * 256> twoBytes_;
};

}  // namespace

std::optional<std::string> GetParam(const ParamList& params, std::string_view name) {
    if (!params) return std::nullopt;
    for (const std::string& param : *params) {
        const size_t equals = param.find('=');
        if (equals == std::string::npos) continue;
        if (std::string_view(param).substr(0, equals) == name) return param.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<char> HexToChar(std::string_view head) {
    if (head.empty() || head.size() > kLongestHead) return std::nullopt;
    int code = 0;
    for (const char c : head) {
        const int digit = HexDigitValue(c);
        if (digit < 0) return std::nullopt;
        code = code * 16 + digit;
    }
    return static_cast<char>(code);
}

std::string UrlDecode(std::string_view input) {
    std::string text(input);
    std::replace(text.begin(), text.end(), '+', ' ');
    if (text.find('%') == std::string::npos) return text;

    // One escape per "%" whose piece (the text up to the next "%") starts with one or two
    // hexadecimal digits; the text before the first "%" is never read as an escape.
    std::optional<std::vector<std::string>> escapes;
    std::optional<std::vector<char>> characters;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        const size_t pieceEnd = std::min(text.find('%', at + 1), text.size());
        const std::string head = text.substr(at + 1, std::min(kLongestHead, pieceEnd - at - 1));
        if (const std::optional<char> c = HexToChar(head)) {
            AppendItem(escapes, "%" + head);
            AppendItem(characters, *c);
        }
    }
    if (!escapes) return text;

    EscapeIndex index(text);
    for (size_t k = 0; k < escapes->size(); ++k) {
        const std::string& escape = (*escapes)[k];
        if (!index.Holds(escape)) continue;
        text = ReplaceAll(text, escape, std::string_view(&(*characters)[k], 1));
        index.Rebuild(text);
    }
    return text;
}
