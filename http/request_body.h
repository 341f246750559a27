// RequestBody: the body of a POST, which carries a form in place of a query, so that a line never
// travels in an address (where proxies, browsers' histories and logs keep it). The body's length
// comes from Content-Length, and the request is gathered until the whole body has come, within the
// request deadline. What cannot be taken is refused before any route sees it: a length past
// kMaxFormBodyBytes (413, at once, without waiting for the body), a body in chunks or without a
// length (411), a length that is no number or is given twice differently (400), a body cut short
// by the peer (400), and a request that outgrows the connection's input limit (413). Other
// methods' bodies are not read. A body that is not a form is left unread, so the request is served
// from its address as before; the banner, which posts from the form, refuses it (415).
//
// Limits:
//   kMaxFormBodyBytes  16 KiB: the posting form's values at their caps before decoding (a name's
//                      1,024 bytes, three values of 4,096) and their names fit, and a browser's
//                      header lines still fit beside it in the request's 32,767 characters
//                      (socket_limits.h), which stay the string cursor's range.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr size_t kMaxFormBodyBytes = 16 * 1024;

struct BodyCheck {
    enum class State {
        NoBody,   // not a POST: nothing to wait for
        Waiting,  // the body is still coming
        Whole,    // the body has come: `begin` and `length` place it in the received text
        Refused,  // answered with `status` and `page`, whatever the route
    };
    State state = State::NoBody;
    size_t begin = 0;
    size_t length = 0;
    std::string_view status;
    std::string_view page;
};

// Where the body of `received` stands. `received` has its header lines ended (RequestComplete).
// `noMore`: the peer has closed its side or the input limit is reached, so a body still missing
// never comes and the request is refused.
BodyCheck CheckBody(std::string_view received, bool noMore);

// Whether the header lines say that the body is a form (application/x-www-form-urlencoded).
bool CarriesForm(std::string_view headers);
