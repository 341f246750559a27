// Which route a page finds, and the names a route may not be registered under: a name no request
// could reach, or one that would shadow another route, stops the program at start.
#include "http/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A route that answers with its own name, so a test sees which one a page found.
RouteTable::Route Named(std::string name) {
    return [name](SlotRef, const HttpRequest&) { return Reply::Page(name); };
}

std::string Found(const RouteTable& table, std::string_view page) {
    return table.Find(page)({}, HttpRequest{}).Head();
}

TEST(RouteTable, APageFindsItsRouteWhateverItsCaseInAsciiAndTheFallbackOtherwise) {
    RouteTable table(Named("fallback"));
    table.Add("frames.html", Named("frames"));
    table.Add("body.html", Named("body"));
    table.Add("\xc4\xb0.html", Named("dotted"));  // "İ.html": not A to Z, so left as it is
    const struct {
        const char* page;
        const char* route;
    } rows[] = {
        {"frames.html", "frames"},
        {"FRAMES.HTML", "frames"},
        {"Body.Html", "body"},
        {"\xc4\xb0.html", "dotted"},
        {"i.html", "fallback"},  // a locale's case rules would make this "İ"
        {"frames.htm", "fallback"},
        {"frames.html ", "fallback"},
        {"", "fallback"},  // a request that could not be cut
    };
    for (const auto& row : rows) EXPECT_EQ(Found(table, row.page), row.route) << "page \"" << row.page << "\"";
}

TEST(RouteTable, ANameThatCouldNeverBeReachedOrIsTakenIsRefusedAtRegistration) {
    const struct {
        const char* name;
        bool emptyRoute;
        const char* why;
    } rows[] = {
        {"Frames.html", false, "an upper-case letter: the page is lower-cased before it is looked up"},
        {"BANNER.HTML", false, "every letter upper case"},
        {"body.htmL", false, "the last letter upper case"},
        {"", false, "no name"},
        {"login.html", false, "registered already"},
        {"other.html", true, "nothing to run"},
    };
    for (const auto& row : rows) {
        RouteTable table(Named("fallback"));
        table.Add("login.html", Named("login"));
        EXPECT_THROW(table.Add(row.name, row.emptyRoute ? RouteTable::Route() : Named("new")), std::invalid_argument)
            << row.why;
        EXPECT_EQ(Found(table, "login.html"), "login") << "a refused name leaves the table as it was";
    }
}

}  // namespace
