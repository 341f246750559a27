#include "chat/user_table.h"

#include "chat/shown_name.h"
#include "text/query.h"

namespace {

// Cut at `limit` bytes, never inside a percent escape.
std::string CutEncoded(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    for (size_t back = 1; back <= 2 && back <= end; ++back)
        if (text[end - back] == '%') {
            end -= back;
            break;
        }
    text.resize(end);
    return text;
}

}  // namespace

int16_t UserTable::RegisterUser(const HttpRequest& request, const std::function<bool(int)>& reclaim) {
    std::string name = GetParam(request.Params, "USER").value_or("");
    std::optional<std::string> displayName = AcceptableShownName(name);
    if (!displayName) return -1;
    for (int i = 1; i <= TopIndex(); ++i) {
        if (slots_[size_t(i)].DisplayName != *displayName) continue;
        if (!reclaim || !reclaim(i)) return -1;
    }
    if (TopIndex() >= kMaxUsers) return -1;
    ChatUser& user = slots_.emplace_back();
    user.Address = request.RemoteAddress;
    user.UserName = std::move(name);
    user.Says = CutEncoded(GetParam(request.Params, "SAYS").value_or(""), kMaxSaysBytes);
    user.DisplayName = std::move(*displayName);
    user.EnteredAt = std::chrono::steady_clock::now();
    return TopIndex();
}

int UserTable::FindUser(const HttpRequest& request) const {
    const std::string name = GetParam(request.Params, "USER").value_or("");
    for (int i = 1; i <= TopIndex(); ++i)
        if (slots_[size_t(i)].UserName == name) return i;
    return -1;
}

void UserTable::RemoveUser(int index) {
    ChatUser& user = slots_[size_t(index)];
    user.Address.clear();
    user.UserName.clear();
    user.DisplayName.clear();
    user.StreamIndex = 0;
    user.StreamSerial = 0;
}
