// A person's key: what makes a request that person's own. Entering the room makes one of 128 bits
// from the system's cryptographic source; the browser keeps it in an HttpOnly, SameSite=Strict
// cookie, so no page of another site can send it and no script can read it, and a reload of the
// frameset's address still carries it. One cookie holds the keys of every name the browser has
// entered under (two tabs, two names), newest first, at most kMaxKeysPerCookie.
//
// The room keeps only each key's SHA-256, compares hashes, and never logs or shows a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kKeyHexDigits = 32;  // 128 bits
inline constexpr size_t kMaxKeysPerCookie = 8;

// A fresh key as lower-case hexadecimal, or nullopt when the system gives no random bytes.
[[nodiscard]] std::optional<std::string> NewPersonKey();
// SHA-256 of the key, as 64 lower-case hexadecimal digits.
std::string PersonKeyHash(std::string_view key);

// The cookie's name for a room on `port`: rooms on two ports of one host keep apart, since a
// browser sends a host's cookies to every port.
std::string KeyCookieName(int port);
// The well-formed keys of a request's key cookie, in order, at most kMaxKeysPerCookie.
std::vector<std::string> KeysOfRequest(std::string_view headers, std::string_view cookieName);
// The Set-Cookie header line (with its line end) that holds `first` and then the other `keys`.
std::string KeyCookieLine(std::string_view cookieName, const std::string& first, const std::vector<std::string>& keys);
