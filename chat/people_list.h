// The list of people for the banner: one option line per person present, in the order they
// entered, showing the shown name, HTML-escaped, as both the option's value and its text. With
// names bounded (chat/shown_name.h) the whole list of a full room stays under kMaxListBytes.
#pragma once

#include "chat/user_table.h"

#include <string>

inline constexpr size_t kMaxListBytes = size_t(16) << 20;

std::string PeopleList(const UserTable& users);
