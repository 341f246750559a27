// Whether a request comes from a page of another site, or of another origin of the room's site
// (another port of its host, another subdomain). Browsers say so in Sec-Fetch-Site ("cross-site",
// "same-site"), and in Origin for what a page's script or form sends; a request that changes the
// room (entering, posting, opening a stream) is refused when either names another origin. The
// room's own pages send "same-origin", and an address typed or bookmarked "none". Origin is
// compared with the request's Host, scheme and case aside, so the room's own pages pass under
// whatever name or proxy they were opened through.
//
// Limits: browsers that send neither header are kept apart by the key cookie alone, which they
// send to no other site's page, but do send to another port of the room's host.
#pragma once

#include <string_view>

bool FromAnotherSite(std::string_view headers);
