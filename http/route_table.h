// RouteTable: which route answers a request, by its page name. The page is lower-cased in ASCII
// (A to Z only: a locale's own case rules, a Turkish dotless i, must not change a route), so a
// route is registered under a lower-case name; one with an upper-case letter could never be
// reached, and a name registered twice would shadow the other. Both are programming errors, and
// registering one throws std::invalid_argument, so the program fails at start. A page that no
// route has, and a request that could not be cut apart (an empty page), go to the fallback.
//
// A route runs within the one event that delivered its request and returns its reply (reply.h);
// it never waits, and never sends or closes anything itself: RunRoute does.
#pragma once

#include "http/parse_request.h"
#include "http/reply.h"
#include "net/slot_ref.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RouteTable {
public:
    // `slot`: the request's connection, for the logs and for a stream's keeper.
    using Route = std::function<Reply(SlotRef slot, const HttpRequest& request)>;

    explicit RouteTable(Route fallback) : fallback_(std::move(fallback)) {}

    // Throws std::invalid_argument for an empty name, a name with an upper-case letter, a name
    // that already has a route, or an empty route.
    void Add(std::string name, Route route);
    // The route for `page`, whatever its case; the fallback when there is none.
    const Route& Find(std::string_view page) const;
    // Whether a route of its own, not the fallback, answers `page`.
    bool Has(std::string_view page) const { return &Find(page) != &fallback_; }

private:
    std::vector<std::pair<std::string, Route>> routes_;
    Route fallback_;
};
