#include "http/route_table.h"

#include <algorithm>
#include <stdexcept>

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

char LowerCase(char c) { return IsUpper(c) ? char(c - 'A' + 'a') : c; }

// `page` is `name` in any case of A to Z: a locale's own case rules (a Turkish dotless i) must
// not change a route. Compared in place, since a page can be as long as the request.
bool NamesRoute(std::string_view page, std::string_view name) {
    return page.size() == name.size() &&
           std::equal(page.begin(), page.end(), name.begin(), [](char p, char n) { return LowerCase(p) == n; });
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
    for (const auto& [routeName, route] : routes_)
        if (NamesRoute(page, routeName)) return route;
    return fallback_;
}
