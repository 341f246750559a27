#include "chat/user_table.h"

#include "text/html.h"
#include "text/query.h"

int16_t UserTable::RegisterUser(const HttpRequest& request) {
    std::string name = GetParam(request.Params, "USER").value_or("");
    std::string says = GetParam(request.Params, "SAYS").value_or("");
    std::string displayName = StripHtml(name);
    for (int i = 1; i <= TopIndex(); ++i)
        if (slots_[size_t(i)].DisplayName == displayName) return -1;
    if (TopIndex() >= kMaxUsers) return -1;
    ChatUser& user = slots_.emplace_back();
    user.Address = request.RemoteAddress;
    user.UserName = std::move(name);
    user.Says = std::move(says);
    user.DisplayName = std::move(displayName);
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
