#include "server/log_list.h"

#include <cstdio>

namespace {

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

void LogList::AddItem(const std::string& line) {
    const std::string out = PrintableLine(prefix_, line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (view_) view_->Append(line);
}
