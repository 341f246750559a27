/*
 * Maps page names to routes by linear search. Add keeps stored names non-empty, lower-case and
 * unique, throwing std::invalid_argument otherwise, and Find lower-cases the requested page, so
 * matching ignores ASCII case.
 */
#include "server/route_table.h"

#include <algorithm>
#include <stdexcept>

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    // Only A to Z change; other bytes pass as they are, whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return IsUpper(c) ? char(c - 'A' + 'a') : c; });
    return lower;
}

}  // namespace

void RouteTable::Add(std::string name, Route route) {
    if (name.empty()) throw std::invalid_argument("a route needs a name");
    if (!route) throw std::invalid_argument("route \"" + name + "\" has nothing to run");
    if (std::any_of(name.begin(), name.end(), IsUpper))
        throw std::invalid_argument("route \"" + name + "\" could never be reached: page names are lower-cased");
    for (const auto& entry : routes_)
        if (entry.first == name) throw std::invalid_argument("route \"" + name + "\" is registered twice");
    routes_.emplace_back(std::move(name), std::move(route));
}

const RouteTable::Route& RouteTable::Find(std::string_view page) const {
    // "Login.HTML" is looked up as "login.html"; a page that no route has, the empty one included,
    // gets fallback_.
    const std::string name = LowerCase(page);
    for (const auto& [routeName, route] : routes_)
        if (routeName == name) return route;
    return fallback_;
}
