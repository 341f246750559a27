// The host key: what makes a browser the room's host. At start the program makes one of 128 bits
// from the system's cryptographic source, or reads the one it kept: with a state folder in
// DIR/host-key, or in the file the command line names, created for its owner alone (0600). The
// program prints the host link once and then keeps only the key's SHA-256; a key offered later is
// hashed and compared with it in constant time.
//
// Opening the host link gives the browser a host session of its own, a second random token held
// in an HttpOnly, SameSite=Strict cookie, so the key itself is never stored in a browser.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kHostKeyFileName = "host-key";
inline constexpr size_t kHostKeyHexDigits = 32;  // 128 bits

// A fresh key or session token as lower-case hexadecimal, or nullopt when the system gives no
// random bytes.
[[nodiscard]] std::optional<std::string> NewHostToken();
// Whether `text` has the form of a key or token: kHostKeyHexDigits lower-case hexadecimal digits.
bool IsHostToken(std::string_view text);
// The key kept in `path`; a file that is missing is created with a fresh key, readable and
// writable by its owner only. Fails, naming the file and the reason, when it cannot be read or
// made, or holds no key.
Result<std::string> HostKeyFromFile(const std::string& path);
// Whether two hashes are the same, in a time that does not depend on where they differ.
bool SameHash(std::string_view a, std::string_view b);
