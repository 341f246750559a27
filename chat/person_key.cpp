/*
 * Makes a person's key from random bytes, hashes it, and carries it through a cookie both ways.
 * The cookie line joins keys with dots; the reader splits at the same dot and keeps only pieces in
 * a key's exact form. A hexadecimal key holds no dot, so neither side needs escaping.
 */
#include "chat/person_key.h"

#include "http/request_headers.h"

#include <QCryptographicHash>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kKeySeparator = '.';

std::string Hex(const unsigned char* bytes, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// Upper-case digits are refused, as Hex writes none: each key has one spelling, and keys can be
// compared as text.
bool WellFormed(std::string_view key) {
    return key.size() == kKeyHexDigits &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> NewPersonKey() {
    unsigned char bytes[kKeyHexDigits / 2];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at got; other failures give up rather than encode a partly filled buffer.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += size_t(n);
    }
    return Hex(bytes, sizeof bytes);
}

std::string PersonKeyHash(std::string_view key) {
    const QByteArray hash = QCryptographicHash::hash(QByteArrayView(key.data(), qsizetype(key.size())),
                                                     QCryptographicHash::Sha256);
    return Hex(reinterpret_cast<const unsigned char*>(hash.constData()), size_t(hash.size()));
}

constexpr std::string_view kSecurePrefix = "__Host-";

std::string KeyCookieName(int port, bool secure) {
    return std::string(secure ? kSecurePrefix : "") + "framechat_" + std::to_string(port);
}

std::vector<std::string> KeysOfRequest(std::string_view headers, std::string_view cookieName) {
    std::vector<std::string> keys;
    for (std::string_view value : CookieValues(headers, cookieName)) {
        while (!value.empty() && keys.size() < kMaxKeysRead) {
            const size_t end = value.find(kKeySeparator);
            const std::string_view key = value.substr(0, end);
            // Without a further dot the rest becomes empty, which ends the loop. Doubled dots give
            // an empty piece, which WellFormed drops and the cap does not count.
            value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
            if (WellFormed(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
        }
    }
    return keys;
}

std::string KeyCookieLine(std::string_view cookieName, const std::string& first, const std::vector<std::string>& keys) {
    std::string line = "Set-Cookie: ";
    line.append(cookieName).append("=").append(first);
    // The first key takes one of the eight places, so at most seven others follow and later ones
    // are dropped; a repeat of it uses no place.
    size_t held = 1;
    for (const std::string& key : keys) {
        if (held == kMaxKeysPerCookie) break;
        if (key == first) continue;
        line += kKeySeparator;
        line += key;
        ++held;
    }
    // A __Host- cookie must be Secure, for the whole host (Path=/) and without a Domain.
    if (cookieName.starts_with(kSecurePrefix)) line.append("; Path=/; Secure; HttpOnly; SameSite=Strict\r\n");
    else line.append("; Path=/; HttpOnly; SameSite=Strict\r\n");
    return line;
}
