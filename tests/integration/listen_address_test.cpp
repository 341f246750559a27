// The listen address seen from outside: with --address the server takes connections on that one
// address, and refuses them on every other local address and names none of those to open;
// without it every interface is open; an address that is no IPv4 or IPv6 text ends the program
// at once with one line and status 2.
#include "server_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// 0 when a connection to address:port is made, else the connect error (ECONNREFUSED when nobody
// listens there). -1 when the address cannot be used from here at all.
int ConnectError(const std::string& address, uint16_t port) {
    // Zeroed and large enough for either family. a4 and a6 view the same bytes; the inet_pton call
    // that returns 1 decides which layout is used.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        length = sizeof *a4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        length = sizeof *a6;
    } else {
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    } while (rc != 0 && errno == EINTR);
    // Saved before close, which may set errno itself.
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Whether this machine has IPv6 loopback, which a container may lack.
bool HaveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel pick a free port, so a port in use cannot fail the check. IPv6
    // sockets may be available while no interface has ::1, and then it is this bind that fails.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool NeedsIpv6(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses)
        if (address.find(':') != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

struct AddressCase {
    // Also the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

void PrintTo(const AddressCase& row, std::ostream* os) { *os << row.name; }

class ListenAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, AcceptsOnTheGivenAddressAlone) {
    const AddressCase& row = GetParam();
    if ((NeedsIpv6(row.accepted) || NeedsIpv6(row.refused) || NeedsIpv6(row.args)) && !HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    ServerProcess server(fixture::Pages(), row.args);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    for (const auto& address : row.accepted)
        EXPECT_EQ(ConnectError(address, server.Port()), 0) << address << " must be accepted";
    for (const auto& address : row.refused) {
        EXPECT_EQ(ConnectError(address, server.Port()), ECONNREFUSED) << address << " must be refused";
        // Nor is it named as an address to open.
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        for (const std::string& line : server.StderrLines())
            EXPECT_EQ(line.find("open http://" + host + ":"), std::string::npos) << line;
    }
    if (std::find(row.accepted.begin(), row.accepted.end(), "127.0.0.1") != row.accepted.end()) {
        const Client::Reply reply = Exchange(server.Port(), fixture::Get("/"));
        EXPECT_EQ(reply.data, fixture::kHeader + fixture::kLogin);
    }
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ServerCore, ListenAddress,
    testing::Values(
        AddressCase{"EveryInterfaceByDefault", {}, {"127.0.0.1", "127.0.0.2"}, {}},
        AddressCase{"OneIpv4Address", {"--address", "127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}},
        AddressCase{"AnotherIpv4Address", {"--address=127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1"}},
        AddressCase{"Ipv6LoopbackLeavesIpv4Out", {"--address", "::1"}, {"::1"}, {"127.0.0.1"}},
        AddressCase{"Ipv4LoopbackLeavesIpv6Out", {"--address", "127.0.0.1"}, {"127.0.0.1"}, {"::1"}},
        AddressCase{"EveryInterfaceTakesIpv6Too", {}, {"127.0.0.1", "::1"}, {}}),
    [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

struct BadAddressCase {
    const char* name;
    std::vector<std::string> args;
    std::string named;  // what the one line must name
};

void PrintTo(const BadAddressCase& row, std::ostream* os) { *os << row.name; }

class BadListenAddress : public testing::TestWithParam<BadAddressCase> {};

TEST_P(BadListenAddress, EndsWithOneLineAndStatusTwo) {
    const BadAddressCase& row = GetParam();
    ServerProcess server(fixture::Pages(), row.args);
    std::string error;
    EXPECT_FALSE(server.Start(error));
    // Status 2 sets a rejected argument apart from the 0 that the test above expects of an orderly
    // stop.
    EXPECT_EQ(server.Stop(), 2);
    const std::vector<std::string> lines = server.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << "one line, not " << lines.size();
    EXPECT_NE(lines.front().find(row.named), std::string::npos) << lines.front();
}

// The rows break the address in different ways: 256 is past an octet's top value of 255, "::" may
// stand only once in IPv6 text, and a port is no part of an address. The last row gives no value
// to quote, so the line must name the option instead.
INSTANTIATE_TEST_SUITE_P(
    ServerCore, BadListenAddress,
    testing::Values(
        BadAddressCase{"Name", {"--address", "localhost"}, "localhost"},
        BadAddressCase{"OctetTooLarge", {"--address", "127.0.0.256"}, "127.0.0.256"},
        BadAddressCase{"Empty", {"--address="}, "address"},
        BadAddressCase{"Ipv6WithTwoGaps", {"--address", "1::2::3"}, "1::2::3"},
        BadAddressCase{"WithPort", {"--address", "127.0.0.1:80"}, "127.0.0.1:80"},
        BadAddressCase{"Missing", {"--address"}, "--address"}),
    [](const testing::TestParamInfo<BadAddressCase>& info) { return std::string(info.param.name); });

// Between a stop and a restart on the same port the system may hand the port to another
// program's connection as its own end, for a moment: the restart waits for it rather than fail.
TEST(ServerRestart, WaitsForItsPortWhileAnotherSocketHoldsIt) {
    ServerProcess server(fixture::Pages());
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const uint16_t port = server.Port();
    ASSERT_EQ(server.Stop(), 0);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::close(holder);
    });
    const bool restarted = server.Restart(error);
    release.join();
    ASSERT_TRUE(restarted) << error;
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
