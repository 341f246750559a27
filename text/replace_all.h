// ReplaceAll: the one replacement of the program. Every occurrence of `from` is replaced by `to`,
// scanning left to right without overlaps; what is put in is not scanned again. The match is
// exact and case-sensitive. memmem, because std::string::find is slow on texts dense with the
// first character of `from` (URL decoding meets texts full of "%").
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
