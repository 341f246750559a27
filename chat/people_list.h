// The list of people for the banner: one option line per person present, in the order they
// entered, showing the shown name, HTML-escaped, as both the option's value and its text. A person
// whose streams have all gone, held for the name grace, is shown away: the option's class "away"
// greys it, and its text says "(away)". With names bounded (chat/shown_name.h) the whole list of a
// full room stays under kMaxListBytes.
//
// A stream's opening says who is present in a marker of a few bytes, "<!--people:COUNT:DIGEST-->",
// so that a page coming back fetches the whole list only when its own differs: COUNT people,
// and DIGEST the two sums (mod 2^32, as 16 hexadecimal digits) of two hashes of each shown name's
// UTF-8 bytes. frames.html works the same sums out of its list.
#pragma once

#include "chat/user_table.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kMaxListBytes = size_t(17) << 20;

// The list as the table keeps it, built once per change.
inline const std::string& PeopleList(const UserTable& users) { return users.PeopleListText(); }
// Builds it from the table's slots.
std::string BuildPeopleList(const UserTable& users);

// The two hashes of a shown name whose sums make the digest: FNV-1a, and a multiply-xorshift of
// the same bytes, each in 32 bits; simple enough to write again in a page's script.
struct NameHashes {
    uint32_t a;
    uint32_t b;
};
NameHashes HashesOfName(std::string_view shownName);
// The marker that tells a stream's page who is present, with its line end.
std::string PeopleMarker(const UserTable& users);
