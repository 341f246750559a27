// Request header lines: the few a route reads (the cookie that carries a person's key, where a
// request comes from, the proxy's word for the client's address). Names are matched without
// regard to ASCII case; values are trimmed of spaces and tabs. Both the header text and every
// value stay within the request's input limit, so nothing here can grow.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

// Every value of the header lines called `name`, in the order they came.
std::vector<std::string_view> HeaderValues(std::string_view headers, std::string_view name);
// The first value of the header lines called `name`, or nullopt when there is none.
[[nodiscard]] std::optional<std::string_view> HeaderValue(std::string_view headers, std::string_view name);
// The value of the cookie called `name` in the Cookie header lines, or nullopt.
[[nodiscard]] std::optional<std::string_view> CookieValue(std::string_view headers, std::string_view name);
// The values of every cookie called `name`, in the order they came: a browser sends one of each
// path it was set for, the most specific first.
std::vector<std::string_view> CookieValues(std::string_view headers, std::string_view name);
