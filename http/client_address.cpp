#include "http/client_address.h"

#include "http/request_headers.h"
#include "net/peer_address.h"

#include <algorithm>
#include <limits>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Longer text is no address; checked before anything is copied.
constexpr size_t kLongestAddress = INET6_ADDRSTRLEN;

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= std::numeric_limits<uint16_t>::max();
}

// Cut at every `separator`. Quotes are not honoured: a client's own unbalanced quote must not
// swallow the entries that the proxies appended after it. No address holds a comma or a semicolon.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// A Forwarded parameter's value: a token as it stands, or a quoted string without its quotes and
// escapes.
std::string Unquoted(std::string_view value) {
    value = Trimmed(value);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string text;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

// The for= value of one Forwarded element; empty (no address) when it has none, or more than one.
std::string ForValue(std::string_view element) {
    std::string value;
    int seen = 0;
    for (const std::string_view pair : Split(element, ';')) {
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos || !SameName(Trimmed(pair.substr(0, equals)), "for")) continue;
        value = Unquoted(pair.substr(equals + 1));
        ++seen;
    }
    return seen == 1 ? value : std::string();
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
    // inet_pton reads up to a NUL: "10.0.0.1\0anything" would pass for the address.
    if (text.empty() || text.size() > kLongestAddress || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    sockaddr_storage storage{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, terminated.c_str(), &a4->sin_addr) == 1) {
        storage.ss_family = AF_INET;
    } else if (::inet_pton(AF_INET6, terminated.c_str(), &a6->sin6_addr) == 1) {
        storage.ss_family = AF_INET6;
    } else {
        return std::nullopt;
    }
    return AddressText(storage);
}

std::optional<std::string> ForwardedEntryAddress(std::string_view entry) {
    entry = Trimmed(entry);
    if (entry.starts_with('[')) {
        const size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = entry.substr(close + 1);
        if (!after.empty() && !(after.front() == ':' && IsPort(after.substr(1)))) return std::nullopt;
        const std::string_view inside = entry.substr(1, close - 1);
        if (inside.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 alone
        return CanonicalAddress(inside);
    }
    // One colon is IPv4 with its port; IPv6 without brackets has at least two and no port.
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        if (!IsPort(entry.substr(colon + 1))) return std::nullopt;
        return CanonicalAddress(entry.substr(0, colon));
    }
    return CanonicalAddress(entry);
}

std::vector<std::string> ForwardedEntries(std::string_view headers) {
    std::vector<std::string> entries;
    const std::vector<std::string_view> forwardedFor = HeaderValues(headers, "X-Forwarded-For");
    if (!forwardedFor.empty()) {
        for (const std::string_view line : forwardedFor)
            for (const std::string_view entry : Split(line, ','))
                entries.emplace_back(Trimmed(entry));
        return entries;
    }
    for (const std::string_view line : HeaderValues(headers, "Forwarded"))
        for (const std::string_view element : Split(line, ','))
            entries.push_back(ForValue(element));
    return entries;
}

namespace {

// The value of `name` in one Forwarded element, unquoted; empty when it has none.
std::string ParameterOf(std::string_view element, std::string_view name) {
    for (const std::string_view pair : Split(element, ';')) {
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && SameName(Trimmed(pair.substr(0, equals)), name))
            return Unquoted(pair.substr(equals + 1));
    }
    return {};
}

}  // namespace

bool ForwardedOverTls(std::string_view headers) {
    std::string proto;
    const std::vector<std::string_view> protos = HeaderValues(headers, "X-Forwarded-Proto");
    if (!protos.empty()) {
        proto = std::string(Trimmed(Split(protos.back(), ',').back()));
    } else if (const std::vector<std::string_view> forwarded = HeaderValues(headers, "Forwarded"); !forwarded.empty()) {
        proto = ParameterOf(Split(forwarded.back(), ',').back(), "proto");
    }
    return SameName(proto, "https");
}

bool IsTrusted(const TrustedProxies& trusted, std::string_view address) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

std::string ClientAddress(std::string_view headers, const std::string& peer, const TrustedProxies& trusted,
                          int hops) {
    if (!IsTrusted(trusted, peer)) return peer;
    std::string client = peer;
    const std::vector<std::string> entries = ForwardedEntries(headers);
    int taken = 0;
    for (auto entry = entries.rbegin(); entry != entries.rend() && taken < hops; ++entry, ++taken) {
        std::optional<std::string> address = ForwardedEntryAddress(*entry);
        if (!address) break;
        client = std::move(*address);
        if (!IsTrusted(trusted, client)) break;  // only a proxy's word names the one before it
    }
    return client;
}
