// A person's key: what makes a request that person's own. Entering the room makes one of 128 bits
// from the system's cryptographic source; the browser keeps it in an HttpOnly, SameSite=Strict
// cookie, so no page of another site can send it and no script can read it, and a reload of the
// frameset's address still carries it. One cookie holds the keys of every name the browser has
// entered under (two tabs, two names), newest first, at most kMaxKeysPerCookie. Behind TLS (a
// trusted proxy says so) the cookie is __Host- and Secure: only a secure page of the room's own
// host can set it, so a plain-http program on another port can neither read it nor set one over it.
// Every cookie of the name a request carries is read, so a cookie of the same name set for a
// longer path (which the browser sends first) cannot hide the room's own.
//
// The room keeps only each key's SHA-256, compares hashes, and never logs or shows a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kKeyHexDigits = 32;  // 128 bits
inline constexpr size_t kMaxKeysPerCookie = 8;
// Keys read from one request, over all its cookies of the name: the room's own cookie and a few
// set over it, and each key costs a hash.
inline constexpr size_t kMaxKeysRead = 64;

// A fresh key as lower-case hexadecimal, or nullopt when the system gives no random bytes.
[[nodiscard]] std::optional<std::string> NewPersonKey();
// SHA-256 of the key, as 64 lower-case hexadecimal digits.
std::string PersonKeyHash(std::string_view key);

// The cookie's name for a room on `port`: rooms on two ports of one host keep apart, since a
// browser sends a host's cookies to every port. `secure`: the request came over TLS.
std::string KeyCookieName(int port, bool secure = false);
// The well-formed keys of a request's key cookies, in order, each once, at most kMaxKeysRead.
std::vector<std::string> KeysOfRequest(std::string_view headers, std::string_view cookieName);
// The Set-Cookie header line (with its line end) that holds `first` and then the other `keys`;
// Secure for a __Host- cookie.
std::string KeyCookieLine(std::string_view cookieName, const std::string& first, const std::vector<std::string>& keys);
