// The names under which the room is served: each of its names in any case, with a port or a
// final dot, its addresses in any spelling, and nothing else.
#include "http/room_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Verdict = RoomHosts::Verdict;
using namespace std::string_literals;

struct HostRow {
    std::string headers;
    Verdict verdict;
};

TEST(RoomHosts, JudgesTheHostLines) {
    const RoomHosts hosts("pc", {"chat.example.org"}, {"192.0.2.7", "2001:db8::7"});
    const HostRow rows[] = {
        {"", Verdict::Room},
        {"Host: localhost\r\n", Verdict::Room},
        {"host: PC.local.:8080\r\n", Verdict::Room},
        {"Host: Chat.Example.Org\r\n", Verdict::Room},
        {"Host: 192.0.2.7:80\r\n", Verdict::Room},
        {"Host: [2001:DB8:0::7]:80\r\n", Verdict::Room},
        {"Host: [::ffff:192.0.2.7]\r\n", Verdict::Room},
        {"Host: evil.example\r\n", Verdict::Foreign},
        {"Host: chat.example.org.evil.example\r\n", Verdict::Foreign},
        {"Host: 192.0.2.8\r\n", Verdict::Foreign},
        {"Host: [2001:db8::7\r\n", Verdict::Foreign},
        // The text up to a NUL is the room's address; the name is not.
        {"Host: 192.0.2.7\0.evil.example\r\n"s, Verdict::Foreign},
        {"Host: [2001:db8::7\0]\r\n"s, Verdict::Foreign},
        {"Host: pc\r\nHost: pc\r\n", Verdict::Malformed},
    };
    const auto noAddress = [] { return std::optional<std::string>(); };
    for (const HostRow& row : rows) EXPECT_EQ(hosts.Judge(row.headers, noAddress), row.verdict) << row.headers;
}

TEST(RoomHosts, TakesTheAddressTheConnectionReached) {
    const RoomHosts hosts("pc", {}, {});
    EXPECT_EQ(hosts.Judge("Host: 10.1.2.3\r\n", [] { return std::optional<std::string>("10.1.2.3"); }), Verdict::Room);
    EXPECT_EQ(hosts.Judge("Host: 10.1.2.4\r\n", [] { return std::optional<std::string>("10.1.2.3"); }), Verdict::Foreign);
}

}  // namespace
