#include "server/log_list.h"

#include "base/log_text.h"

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
    return std::string(prefix).append(EscapeForLog(line)).append("\n");
}

}  // namespace

void LogList::AddItem(std::string_view fixed, std::string_view value) {
    std::string line = std::string(fixed).append(Cut(value, kMaxValueBytes));
    output_.Write(PrintableLine(prefix_, line));
    if (view_) view_->Append(line);
    if (relay_) relay_(std::move(line));
}
