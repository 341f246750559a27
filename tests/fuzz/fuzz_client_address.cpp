// Fuzzes the client's address behind trusted proxies: X-Forwarded-For and Forwarded, read through
// a few hops. Properties:
//   - an address in its one form is its own one form, and IPv4 written as IPv4-mapped IPv6 has
//     the IPv4 form, so one client cannot pass for many;
//   - a peer that is no trusted proxy, or no hop to read, gives the peer, whatever the headers say;
//   - otherwise the client is the peer or the address of one of the last `hops` entries;
//   - text a client put in front of the list (a header line of its own before the proxy's) changes
//     nothing when one hop is read;
//   - reading one hop more goes further left only past a trusted proxy.
#include "finding.h"
#include "http/client_address.h"
#include "http/request_headers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kAddresses[] = {"127.0.0.1", "::1", "10.0.0.1", "192.0.2.7", "2001:db8::1", "::ffff:10.0.0.1"};

void CheckOneForm(std::string_view text) {
    const std::optional<std::string> address = CanonicalAddress(text);
    if (!address) return;
    Check(!address->empty() && CanonicalAddress(*address) == *address, "an address's one form is not its own");
    if (address->find(':') == std::string::npos)
        Check(CanonicalAddress("::ffff:" + *address) == *address, "IPv4-mapped IPv6 is not the IPv4 form");
    else
        Check(address->find_first_of("ABCDEF") == std::string::npos, "IPv6 in upper case");
}

std::string Pick(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 4) == 0) return in.ConsumeRandomLengthString(48);
    return std::string(kAddresses[in.ConsumeIntegralInRange<size_t>(0, std::size(kAddresses) - 1)]);
}

std::string WithoutLineEnds(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TrustedProxies trusted;
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        if (const std::optional<std::string> address = CanonicalAddress(Pick(in))) trusted.push_back(*address);
    }
    std::string peer = Pick(in);
    if (const std::optional<std::string> address = CanonicalAddress(peer)) peer = *address;
    const int hops = in.ConsumeIntegralInRange(-1, 4);
    const std::string junk = WithoutLineEnds(in.ConsumeRandomLengthString(64));
    const std::string headers = in.ConsumeRemainingBytesAsString();

    CheckOneForm(peer);
    CheckOneForm(junk);
    const std::vector<std::string> entries = ForwardedEntries(headers);
    for (const std::string& entry : entries) {
        CheckOneForm(entry);
        if (const std::optional<std::string> address = ForwardedEntryAddress(entry))
            Check(CanonicalAddress(*address) == *address, "an entry's address is not in its one form");
    }
    (void)ForwardedOverTls(headers);

    const std::string client = ClientAddress(headers, peer, trusted, hops);
    if (!IsTrusted(trusted, peer) || hops <= 0) {
        Check(client == peer, "a request named its client without a trusted proxy's word");
        return 0;
    }
    if (client != peer) {
        bool found = false;
        for (size_t i = 0; i < entries.size() && i < size_t(hops); ++i)
            found = found || ForwardedEntryAddress(entries[entries.size() - 1 - i]) == client;
        Check(found, "a client that none of the last entries names");
    }
    if (hops == 1 && !HeaderValues(headers, "X-Forwarded-For").empty()) {
        Check(ClientAddress("X-Forwarded-For: " + junk + "\r\n" + headers, peer, trusted, 1) == client,
              "text in front of the proxy's entry changed the client");
    }
    const std::string further = ClientAddress(headers, peer, trusted, hops + 1);
    if (further != client) Check(IsTrusted(trusted, client), "one hop more went past an untrusted address");
    return 0;
}
