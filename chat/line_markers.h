// The invisible markers a message stream carries for the page's script: a posted line's chunk
// starts with "<!--line:N-->", its number in the room, and "<!--delete:N-->" says that line N was
// taken back, so a page with a script removes it. Without a script neither shows anything.
#pragma once

#include <cstdint>
#include <string>

inline std::string LineMarker(int64_t number) { return "<!--line:" + std::to_string(number) + "-->"; }
inline std::string DeleteMarker(int64_t number) { return "<!--delete:" + std::to_string(number) + "-->\r\n"; }
