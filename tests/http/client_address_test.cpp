// The client's address behind trusted proxies: which forwarded-for entry is believed, how entries
// are written, and that nothing is believed from a peer that is not a trusted proxy.
#include "http/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One way of writing an entry and the address it should yield, where std::nullopt means that the
// entry is refused as a whole. Comparing the optional checks presence and text in one step.
struct EntryRow {
    const char* entry;
    std::optional<std::string> address;
};

// The accepted rows also fix the form of the result: blanks and tabs around the entry and a port
// are dropped, hex digits become lower case, runs of zeros are shortened, and an IPv4 address
// mapped into IPv6 comes back as plain IPv4. A port after a colon must be digits within range, so
// 99999 fails because it is above 65535. Brackets belong to IPv6 alone, and only a colon with a
// port may follow them.
TEST(ForwardedEntryAddress, TakesEachWayOfWritingAnAddressAndNothingElse) {
    const EntryRow rows[] = {
        {"203.0.113.5", "203.0.113.5"},
        {" \t203.0.113.5 ", "203.0.113.5"},
        {"203.0.113.5:8080", "203.0.113.5"},
        {"2001:DB8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"::ffff:203.0.113.5", "203.0.113.5"},
        {"[::ffff:203.0.113.5]:80", "203.0.113.5"},
        {"0:0:0:0:0:0:0:1", "::1"},
        // Not addresses, or not written as one.
        {"", std::nullopt},
        {"unknown", std::nullopt},
        {"_hidden", std::nullopt},
        {"room.example", std::nullopt},
        {"203.0.113.5:", std::nullopt},
        {"203.0.113.5:99999", std::nullopt},
        {"203.0.113.5:8a", std::nullopt},
        {"203.0.113.256", std::nullopt},
        {"[2001:db8::1]443", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"[203.0.113.5]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"\"203.0.113.5\"", std::nullopt},
        {"203.0.113.5 203.0.113.6", std::nullopt},
    };
    // The entries are C strings, so a row would end at an embedded NUL. Texts that hold one are
    // therefore tested apart, as std::string literals.
    for (const EntryRow& row : rows) EXPECT_EQ(ForwardedEntryAddress(row.entry), row.address) << row.entry;
}

// Unlike ForwardedEntryAddress, CanonicalAddress takes a bare address only: the same kind of text
// with a port gives nothing here.
TEST(CanonicalAddress, IsTheFormPeersAreLoggedIn) {
    EXPECT_EQ(CanonicalAddress("::FFFF:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(CanonicalAddress("0::1"), "::1");
    EXPECT_EQ(CanonicalAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(CanonicalAddress("localhost"), std::nullopt);
    EXPECT_EQ(CanonicalAddress("127.0.0.1:80"), std::nullopt);
    // Two hundred digits are far longer than any written address, and the text must be refused
    // rather than cut short and read.
    EXPECT_EQ(CanonicalAddress(std::string(200, '1')), std::nullopt);
    // The text up to a NUL is an address; the whole text is not.
    using namespace std::string_literals;
    // The s suffix keeps the characters behind the NUL. Without it the argument would end at the
    // NUL, a valid address would be passed, and the expectation would fail.
    EXPECT_EQ(CanonicalAddress("127.0.0.1\0.example"s), std::nullopt);
    EXPECT_EQ(CanonicalAddress("::1\0"s), std::nullopt);
    EXPECT_EQ(ForwardedEntryAddress("[2001:db8::1\0x]:80"s), std::nullopt);
}

// One request as the server sees it: the raw header lines, the address of the connected peer and
// the client expected from both. Rows that leave out hops test a single hop.
struct ClientRow {
    const char* name;
    std::string headers;
    std::string peer;
    std::string client;
    int hops = 1;
};

// The list serves twice: the peer must be on it before a header is read, and an entry must be on
// it before the walk goes further left. Entries are matched by address and not by spelling, as the
// row with a mapped IPv6 form shows.
const TrustedProxies kTrusted = {"127.0.0.1", "10.0.0.2", "::1"};

// The walk starts at the peer and takes one entry to the left per hop, as long as the address it
// stands on is trusted. With three entries of which the right two are trusted, two hops end at the
// middle one and three hops at the left-most. An entry that gives no address ends the walk at the
// last good one, which is the peer if none was read. Several X-Forwarded-For lines count as one
// list in their order.
TEST(ClientAddress, IsTheRightMostEntryAndFurtherLeftOnlyPastTrustedHops) {
    const ClientRow rows[] = {
        {"no header: the peer", "Host: room\r\n", "127.0.0.1", "127.0.0.1"},
        {"one entry", "X-Forwarded-For: 203.0.113.5\r\n", "127.0.0.1", "203.0.113.5"},
        {"an untrusted peer's header is ignored", "X-Forwarded-For: 203.0.113.5\r\n", "198.51.100.9",
         "198.51.100.9"},
        {"the right-most entry", "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n", "127.0.0.1", "203.0.113.5"},
        // A program on the proxy's machine went through the proxy: it is that machine, whatever it
        // wrote in front.
        {"a trusted address at the right end is the client", "X-Forwarded-For: 203.0.113.5, 127.0.0.1\r\n",
         "127.0.0.1", "127.0.0.1"},
        {"a trusted address straight from the proxy's machine", "X-Forwarded-For: 127.0.0.1\r\n", "127.0.0.1",
         "127.0.0.1"},
        {"two hops pass over a trusted one", "X-Forwarded-For: 203.0.113.5, 10.0.0.2\r\n", "127.0.0.1",
         "203.0.113.5", 2},
        {"two hops in the other form", "X-Forwarded-For: 203.0.113.5,::ffff:10.0.0.2\r\n", "127.0.0.1",
         "203.0.113.5", 2},
        {"two hops stop at an untrusted one", "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n", "127.0.0.1",
         "203.0.113.5", 2},
        {"two hops read no further than two", "X-Forwarded-For: 198.51.100.1, 10.0.0.2, 127.0.0.1\r\n",
         "127.0.0.1", "10.0.0.2", 2},
        {"three hops", "X-Forwarded-For: 198.51.100.1, 10.0.0.2, 127.0.0.1\r\n", "127.0.0.1", "198.51.100.1", 3},
        {"several header lines, any case",
         "X-Forwarded-For: 198.51.100.1\r\nHost: room\r\nx-forwarded-for:203.0.113.5 ,\t10.0.0.2\r\n", "127.0.0.1",
         "203.0.113.5", 2},
        {"bracketed IPv6 with a port", "X-Forwarded-For: 203.0.113.5, [2001:db8::7]:4711\r\n", "127.0.0.1",
         "2001:db8::7"},
        {"an IPv6 peer", "X-Forwarded-For: 203.0.113.5\r\n", "::1", "203.0.113.5"},
        {"garbage stops the walk at the last good one", "X-Forwarded-For: 203.0.113.5, garbage, 10.0.0.2\r\n",
         "127.0.0.1", "10.0.0.2", 3},
        {"garbage at the right end: the peer", "X-Forwarded-For: 203.0.113.5, garbage\r\n", "127.0.0.1",
         "127.0.0.1"},
        {"an empty entry stops the walk", "X-Forwarded-For: 203.0.113.5,, 10.0.0.2\r\n", "127.0.0.1", "10.0.0.2", 3},
        {"an empty header: the peer", "X-Forwarded-For:\r\n", "127.0.0.1", "127.0.0.1"},
        {"every entry trusted: the left-most within the hops", "X-Forwarded-For: 10.0.0.2, 127.0.0.1\r\n",
         "127.0.0.1", "10.0.0.2", 3},
        {"a quote cannot swallow what proxies appended", "X-Forwarded-For: \"x, 198.51.100.1\"x, 203.0.113.5\r\n",
         "127.0.0.1", "203.0.113.5"},
        {"Forwarded with other parameters", "Forwarded: for=192.0.2.60;proto=http;by=203.0.113.43\r\n",
         "127.0.0.1", "192.0.2.60"},
        {"Forwarded with quoted IPv6 and port", "Forwarded: for=\"[2001:db8:cafe::17]:4711\"\r\n", "127.0.0.1",
         "2001:db8:cafe::17"},
        {"Forwarded's right-most element", "Forwarded: For=192.0.2.60, for=10.0.0.2\r\n", "127.0.0.1", "10.0.0.2"},
        {"Forwarded, two hops", "Forwarded: For=192.0.2.60, for=10.0.0.2\r\n", "127.0.0.1", "192.0.2.60", 2},
        {"Forwarded for=unknown: the peer", "Forwarded: for=unknown\r\n", "127.0.0.1", "127.0.0.1"},
        {"a Forwarded element without for=", "Forwarded: for=192.0.2.60, proto=https\r\n", "127.0.0.1", "127.0.0.1"},
        {"for= twice in one element", "Forwarded: for=192.0.2.60;for=192.0.2.61\r\n", "127.0.0.1", "127.0.0.1"},
        {"X-Forwarded-For wins over Forwarded", "Forwarded: for=192.0.2.60\r\nX-Forwarded-For: 203.0.113.5\r\n",
         "127.0.0.1", "203.0.113.5"},
        {"Forwarded from an untrusted peer is ignored", "Forwarded: for=192.0.2.60\r\n", "198.51.100.9",
         "198.51.100.9"},
    };
    // The name is printed on failure because many rows share the same peer and client, so the
    // values alone would not tell which row failed.
    for (const ClientRow& row : rows)
        EXPECT_EQ(ClientAddress(row.headers, row.peer, kTrusted, row.hops), row.client) << row.name;
}

// With an empty list even a loopback peer is not trusted, so neither kind of header is read,
// although both are present and well formed.
TEST(ClientAddress, WithoutTrustedProxiesIsAlwaysThePeer) {
    EXPECT_EQ(ClientAddress("X-Forwarded-For: 203.0.113.5\r\nForwarded: for=192.0.2.60\r\n", "127.0.0.1", {}),
              "127.0.0.1");
}

}  // namespace
