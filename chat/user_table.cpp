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
    if (const auto holders = byDisplayName_.find(*displayName); holders != byDisplayName_.end()) {
        // A copy: reclaiming removes holders, which changes the set.
        const std::set<int> slots = holders->second;
        for (int i : slots)
            if (!reclaim || !reclaim(i)) return -1;
    }
    if (TopIndex() >= kMaxUsers) return -1;
    ChatUser& user = slots_.emplace_back();
    user.Address = request.RemoteAddress;
    user.UserName = std::move(name);
    user.Says = CutEncoded(GetParam(request.Params, "SAYS").value_or(""), kMaxSaysBytes);
    user.DisplayName = std::move(*displayName);
    user.EnteredAt = std::chrono::steady_clock::now();
    Add(byUserName_, user.UserName, TopIndex());
    Add(byDisplayName_, user.DisplayName, TopIndex());
    return TopIndex();
}

int UserTable::FindUser(const HttpRequest& request) const {
    const std::string name = GetParam(request.Params, "USER").value_or("");
    const auto holders = byUserName_.find(name);
    return holders == byUserName_.end() || holders->second.empty() ? -1 : *holders->second.begin();
}

void UserTable::Drop(Index& index, const std::string& name, int slot) {
    const auto holders = index.find(name);
    if (holders == index.end()) return;
    holders->second.erase(slot);
    if (holders->second.empty()) index.erase(holders);
}

void UserTable::RemoveUser(int index) {
    ChatUser& user = slots_[size_t(index)];
    Drop(byUserName_, user.UserName, index);
    Drop(byDisplayName_, user.DisplayName, index);
    Add(byUserName_, "", index);
    Add(byDisplayName_, "", index);
    user.Address.clear();
    user.UserName.clear();
    user.DisplayName.clear();
    user.StreamIndex = 0;
    user.StreamSerial = 0;
}
