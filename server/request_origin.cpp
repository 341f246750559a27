#include "server/request_origin.h"

#include "server/request_headers.h"

#include <algorithm>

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
    return host.substr(0, host.find('/'));
}

}  // namespace

bool FromAnotherSite(std::string_view headers) {
    // "same-site" too: another port of the room's host is the same site to a browser, which sends
    // it the room's SameSite cookie.
    if (const auto site = HeaderValue(headers, "Sec-Fetch-Site");
        site && (SameIgnoringCase(*site, "cross-site") || SameIgnoringCase(*site, "same-site")))
        return true;
    const auto origin = HeaderValue(headers, "Origin");
    if (!origin) return false;
    const std::string_view host = OriginHost(*origin);
    const auto requestHost = HeaderValue(headers, "Host");
    return host.empty() || !requestHost || !SameIgnoringCase(host, *requestHost);
}
