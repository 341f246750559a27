/*
 * Turns the user table into the banner's option lines and into the short marker that stands for
 * them; the marker formats a digest the table already keeps, so it walks no slots.
 */
#include "chat/people_list.h"

#include "text/html.h"

#include <cstdio>

std::string BuildPeopleList(const UserTable& users) {
    std::string list;
    for (int i = 1; i <= users.TopIndex(); ++i) {
        const ChatUser& user = users[i];
        if (user.Address.empty()) continue;
        const std::string name = HtmlEscape(user.DisplayName);
        if (user.AwaySince)
            list.append("\t<option class=\"away\" value=\"").append(name).append("\">").append(name).append(" (away)\r\n");
        else
            list.append("\t<option value=\"").append(name).append("\">").append(name).append("\r\n");
    }
    return list;
}

NameHashes HashesOfName(std::string_view shownName) {
    uint32_t a = 0x811c9dc5u;
    uint32_t b = 0x9747b28cu;
    for (const char c : shownName) {
        // Through unsigned char first: where char is signed, byte 0xC3 would widen to 0xFFFFFFC3
        // and change both hashes.
        const auto byte = uint32_t(static_cast<unsigned char>(c));
        a = (a ^ byte) * 0x01000193u;
        b = (b ^ byte) * 0x5bd1e995u;
        b ^= b >> 15;
    }
    return {a, b};
}

std::string PeopleMarker(const UserTable& users) {
    const UserTable::PeopleDigest& digest = users.Digest();
    // Two sums of eight digits each, zero-padded, and the closing NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", unsigned(digest.a), unsigned(digest.b));
    return "<!--people:" + std::to_string(digest.count) + ":" + hex + "-->\r\n";
}
