// FillTemplate: fills a page template's placeholders in one pass. The text is scanned once from
// left to right; at each position the first placeholder that matches is replaced by its value,
// and what a value brings in is never scanned again. So a name that holds "%SAYS%" stays as it
// is, and what one request may cost is the template's size plus its values, never a product of
// them. Matching is exact and case-sensitive.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

using Fill = std::pair<std::string_view, std::string_view>;  // placeholder, value

[[nodiscard]] std::string FillTemplate(std::string_view text, std::initializer_list<Fill> fills);
