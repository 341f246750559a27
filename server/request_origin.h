// Whether a request comes from a page of another site. Browsers say so in Sec-Fetch-Site, and in
// Origin for what a page's script or form sends; a request that changes the room (entering,
// posting, opening a stream) is refused when either names another site. Origin is compared with
// the request's Host, scheme and case aside, so the room's own pages pass under whatever name or
// proxy they were opened through. Browsers that send neither header are kept apart by the key
// cookie, which they send only to pages of the room's own site.
#pragma once

#include <string_view>

bool FromAnotherSite(std::string_view headers);
