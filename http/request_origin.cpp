#include "http/request_origin.h"

#include "http/request_headers.h"

#include <algorithm>
#include <vector>

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The host and port of an origin ("http://room:8080"), or empty for anything else ("null").
std::string_view OriginHost(std::string_view origin) {
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view host = origin.substr(scheme + 3);
    return host.substr(0, host.find_first_of("/?#"));
}

}  // namespace

bool FromAnotherSite(std::string_view headers, RefererRule rule) {
    const std::vector<std::string_view> sites = HeaderValues(headers, "Sec-Fetch-Site");
    const std::vector<std::string_view> origins = HeaderValues(headers, "Origin");
    if (sites.size() > 1 || origins.size() > 1) return true;
    // "same-site" too: another port of the room's host is the same site to a browser, which sends
    // it the room's SameSite cookie.
    if (!sites.empty() && (SameIgnoringCase(sites.front(), "cross-site") || SameIgnoringCase(sites.front(), "same-site")))
        return true;
    const auto requestHost = HeaderValue(headers, "Host");
    const auto fromTheRoom = [&](std::string_view origin) {
        const std::string_view host = OriginHost(origin);
        return !host.empty() && requestHost && SameIgnoringCase(host, *requestHost);
    };
    if (!origins.empty()) return !fromTheRoom(origins.front());
    if (!sites.empty()) return false;
    const std::vector<std::string_view> referers = HeaderValues(headers, "Referer");
    if (referers.size() > 1) return true;
    if (referers.empty()) return rule == RefererRule::Required;
    return !fromTheRoom(referers.front());
}
