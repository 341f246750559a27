// Whether a request comes from a page of another site, or of another origin of the room's site
// (another port of its host, another subdomain). Browsers say so in Sec-Fetch-Site ("cross-site",
// "same-site"), and in Origin for what a page's script or form sends; a request that changes the
// room (entering, posting, opening a stream) is refused when either names another origin, or when
// either comes twice (a request that says two things says nothing to be believed). The room's own
// pages send "same-origin", and an address typed or bookmarked "none". Origin is compared with
// the request's Host, scheme and case aside, so the room's own pages pass under whatever name or
// proxy they were opened through.
//
// A browser that sends neither (one from before Fetch Metadata, on a plain navigation) is judged
// by its Referer, which the room's pages send to the room alone (Referrer-Policy: same-origin):
// one of another origin is refused. Posting and opening a stream need it to be the room's; the
// room's own form and frames always send it, while a page of another port of the room's host
// (same-site, so it has the key cookie) could hold it back. Entering takes a request without one,
// since a bookmark sends none.
#pragma once

#include <string_view>

enum class RefererRule {
    IfSent,    // a Referer, when there is one, must be the room's
    Required,  // a Referer must be there, and the room's
};

bool FromAnotherSite(std::string_view headers, RefererRule rule = RefererRule::IfSent);
