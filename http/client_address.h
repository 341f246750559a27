// The client's address behind a reverse proxy. A proxy that the operator trusts names the client
// it forwards for in X-Forwarded-For (entries in one or more header lines, comma-separated,
// right-most last) or in Forwarded's for= parameter (RFC 7239). Every proxy on the way appends
// the address it took the request from, so only the right end of the list can be believed: the
// client is the right-most entry, also when it is itself a trusted proxy's address (a program on
// the proxy's machine that went through the proxy is that machine, not whoever it claims to be
// left of it). For a chain of proxies, `hops` lets the walk go further left, one entry for each
// hop, and only past entries that are trusted proxies themselves. An entry that is not an address
// (a name, "unknown", an obfuscated identifier, garbage) cannot be believed either, nor anything
// left of it: the walk stops there and keeps the last address it had. X-Forwarded-For
// is read when the request has it, Forwarded only when it has not. Lists are cut at every comma
// (and Forwarded's parameters at every semicolon), quoted or not, so that text a client put in
// front cannot hide what the proxies appended; a quoted value that holds either only spoils its
// own entry.
//
// Addresses are compared and logged in one form, the form the server gives its peers (IPv4 as
// dotted text, also when written as an IPv4-mapped IPv6 address; IPv6 as inet_ntop writes it), so
// that one client cannot pass for many by spelling its address differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The addresses of the proxies that may name a request's client, each in its one form.
using TrustedProxies = std::vector<std::string>;

// The one form of IPv4 or IPv6 address text; nullopt for anything else (names, ports, scopes).
[[nodiscard]] std::optional<std::string> CanonicalAddress(std::string_view text);

// The address of one forwarded-for entry: IPv4, IPv4:port, IPv6, [IPv6] or [IPv6]:port, with
// blanks around it; nullopt when it is none of those.
[[nodiscard]] std::optional<std::string> ForwardedEntryAddress(std::string_view entry);

// The entries of the request's forwarded-for list, left to right, as written: those of
// X-Forwarded-For, or when there is none the for= values of Forwarded (unquoted).
std::vector<std::string> ForwardedEntries(std::string_view headers);

bool IsTrusted(const TrustedProxies& trusted, std::string_view address);

// Whether the proxy that forwarded the request took it over TLS: the right-most value of
// X-Forwarded-Proto, or when there is none the proto= of Forwarded's right-most element, is https.
// Only a trusted proxy's word; the caller asks for no other.
bool ForwardedOverTls(std::string_view headers);

// The client's address for a request with these header lines that came from `peer`, read through
// at most `hops` entries. The peer itself when it is not a trusted proxy, whatever the headers say.
std::string ClientAddress(std::string_view headers, const std::string& peer, const TrustedProxies& trusted,
                          int hops = 1);
