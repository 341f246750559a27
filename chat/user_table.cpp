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
    for (int holder : Holders(byDisplayName_, &ChatUser::DisplayName, *displayName))
        if (!reclaim || !reclaim(holder)) return -1;
    const int slot = FreeSlot();
    if (slot < 0) return -1;
    ChatUser& user = slots_[size_t(slot)];
    user = ChatUser{};
    user.Address = request.RemoteAddress;
    user.UserName = std::move(name);
    user.Says = CutEncoded(GetParam(request.Params, "SAYS").value_or(""), kMaxSaysBytes);
    user.DisplayName = std::move(*displayName);
    user.EnteredAt = std::chrono::steady_clock::now();
    Add(byUserName_, user.UserName, slot);
    Add(byDisplayName_, user.DisplayName, slot);
    return int16_t(slot);
}

int UserTable::FreeSlot() {
    if (TopIndex() < maxUsers_) {
        slots_.emplace_back();
        return TopIndex();
    }
    if (removed_.empty()) return -1;
    const int slot = *removed_.begin();
    removed_.erase(removed_.begin());
    Drop(byUserName_, "", slot);
    Drop(byDisplayName_, "", slot);
    return slot;
}

std::vector<int> UserTable::Holders(const Index& index, Field field, std::string_view name) const {
    std::vector<int> holders;
    if (const auto slots = index.find(Key(name)); slots != index.end())
        for (int i : slots->second)
            if (slots_[size_t(i)].*field == name) holders.push_back(i);
    return holders;
}

int UserTable::FindUser(const HttpRequest& request) const {
    const std::string name = GetParam(request.Params, "USER").value_or("");
    // The first holder in slot order; the hash's other names are passed over.
    if (const auto slots = byUserName_.find(Key(name)); slots != byUserName_.end())
        for (int i : slots->second)
            if (slots_[size_t(i)].UserName == name) return i;
    return -1;
}

void UserTable::Drop(Index& index, std::string_view name, int slot) {
    const auto holders = index.find(Key(name));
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
    removed_.insert(index);
    user.Address.clear();
    user.UserName.clear();
    user.DisplayName.clear();
    user.StreamIndex = 0;
    user.StreamSerial = 0;
}
