// The list of people for the banner: one option line per person present, in the order they
// entered, showing the shown name, HTML-escaped, as both the option's value and its text. A person
// whose streams have all gone, held for the name grace, is shown away: the option's class "away"
// greys it, and its text says "(away)". With names bounded (chat/shown_name.h) the whole list of a
// full room stays under kMaxListBytes.
#pragma once

#include "chat/user_table.h"

#include <string>

inline constexpr size_t kMaxListBytes = size_t(17) << 20;

// The list as the table keeps it, built once per change.
inline const std::string& PeopleList(const UserTable& users) { return users.PeopleListText(); }
// Builds it from the table's slots.
std::string BuildPeopleList(const UserTable& users);
