#include "chat/people_list.h"

#include "text/html.h"

std::string BuildPeopleList(const UserTable& users) {
    std::string list;
    for (int i = 1; i <= users.TopIndex(); ++i) {
        const ChatUser& user = users[i];
        if (user.Address.empty()) continue;
        const std::string name = HtmlEscape(user.DisplayName);
        if (user.StreamGoneAt)
            list.append("\t<option class=\"away\" value=\"").append(name).append("\">").append(name).append(" (away)\r\n");
        else
            list.append("\t<option value=\"").append(name).append("\">").append(name).append("\r\n");
    }
    return list;
}
