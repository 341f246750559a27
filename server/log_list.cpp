#include "server/log_list.h"

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // an ellipsis

// The value cut to `limit` bytes, never inside a UTF-8 character, with the mark where it was cut.
std::string Cut(std::string_view value, size_t limit) {
    if (value.size() <= limit) return std::string(value);
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    return std::string(value.substr(0, end)).append(kCutMark);
}

std::string PrintableLine(const std::string& prefix, const std::string& line) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = prefix;
    out.reserve(prefix.size() + line.size() + 1);
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += '\n';
    return out;
}

}  // namespace

void LogList::AddItem(std::string_view fixed, std::string_view value) {
    const std::string line = std::string(fixed).append(Cut(value, kMaxValueBytes));
    output_.Write(PrintableLine(prefix_, line));
    if (view_) view_->Append(line);
}
