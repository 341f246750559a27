// The small helpers of the server's start: the escape expansion behind every header, the
// standard header it builds, and the file test.
#include "http/expand_escapes.h"
#include "http/files.h"
#include "net/open_addresses.h"
#include "server/form1.h"
#include "http/page_cache.h"
#include "net/peer_address.h"
#include "text/replace_all.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// A backslash does not escape another one: two backslashes and an n give one backslash and a line
// end. Capital letters, unknown escapes and a lone backslash at the end stay as they are.
TEST(ExpandEscapes, ExpandsTheThreeEscapesOnly) {
    const std::pair<std::string, std::string> rows[] = {
        {"a\\nb", "a\r\nb"},   {"\\t\\q", "\t\""},       {"\\N\\T\\Q", "\\N\\T\\Q"},
        {"\\\\n", "\\\r\n"},   {"", ""},                 {"\\x\\", "\\x\\"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(ExpandEscapes(in), out) << in;
}

TEST(ExpandEscapes, BuildsTheStandardHeader) {
    const std::string header =
        ExpandEscapes("HTTP/1.1 200 OK\\nContent-Type: text/html\\nConnection: Close\\n\\n");
    // The three lines take 17, 25 and 19 bytes with their CR LF, and the empty line that ends the
    // header takes 2, which makes 63.
    EXPECT_EQ(header.size(), 63u);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n");
}

TEST(ReplaceAll, LeftToRightWithoutOverlapsOrRescanning) {
    EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
    // The replacement contains the pattern, so a search that started again inside what it had just
    // written would never end.
    EXPECT_EQ(ReplaceAll("x___y", "___", "___z"), "x___zy");
    EXPECT_EQ(ReplaceAll("%U%%U%", "%U%", ""), "");
}

TEST(FileExists, RegularFilesOnly) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::ofstream(folder + "/.hidden") << "x";
    // Opening the stream creates the file, and closing it with nothing written leaves it at zero
    // bytes, which must still count as existing.
    std::ofstream(folder + "/empty").close();
    EXPECT_TRUE(FileExists(folder + "/.hidden"));
    EXPECT_TRUE(FileExists(folder + "/empty"));
    EXPECT_FALSE(FileExists(folder));
    EXPECT_FALSE(FileExists(folder + "/missing"));
}

TEST(ReadWholeFile, BytesAsTheyAreAndNothingCreated) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    // The length is given because the literal holds a zero byte, where a string built from the
    // bare pointer would stop after three bytes.
    const std::string bytes("a\r\n\0\xff", 5);
    std::ofstream(folder + "/f", std::ios::binary) << bytes;
    EXPECT_EQ(ReadWholeFile(folder + "/f"), bytes);
    EXPECT_EQ(ReadWholeFile(folder + "/missing"), std::nullopt);
    EXPECT_FALSE(FileExists(folder + "/missing"));
    // A folder can be opened on some systems, yet it must give nullopt like a missing file, not an
    // empty text.
    EXPECT_EQ(ReadWholeFile(folder), std::nullopt);
}

TEST(AddressText, IPv4DottedAlsoWhenMappedAndIPv6AsUsual) {
    struct Row {
        int family;
        const char* text;
        const char* shown;
    };
    const Row rows[] = {
        {AF_INET, "0.0.0.0", "0.0.0.0"},          {AF_INET, "10.9.100.255", "10.9.100.255"},
        {AF_INET, "192.168.1.20", "192.168.1.20"}, {AF_INET6, "::ffff:127.0.0.2", "127.0.0.2"},
        {AF_INET6, "::1", "::1"},                  {AF_INET6, "fe80::1:2", "fe80::1:2"},
    };
    for (const Row& row : rows) {
        // sockaddr_storage has room for either family, so one variable serves all rows; the family
        // set here tells AddressText which layout to read.
        sockaddr_storage address{};
        address.ss_family = sa_family_t(row.family);
        void* where = row.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                                            : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
        // inet_pton returns 1 only when the text is an address of the given family, so a mistyped
        // row stops here and is not blamed on AddressText.
        ASSERT_EQ(::inet_pton(row.family, row.text, where), 1) << row.text;
        EXPECT_EQ(AddressText(address), row.shown) << row.text;
    }
}

TEST(PageCache, ServesAnEditedPageFreshAndARemovedOneAsMissing) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/page.html";
    PageCache cache;
    EXPECT_EQ(cache.Read(path), nullptr);
    std::ofstream(path) << "first";
    const SharedText first = cache.Read(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, "first");
    EXPECT_EQ(cache.Read(path), first) << "unchanged: the copy in memory";
    // The same size, written again: only the modification time tells, and the file system's clock
    // moves in steps of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path) << "again";
    ASSERT_NE(cache.Read(path), nullptr);
    EXPECT_EQ(*cache.Read(path), "again");
    std::remove(path.c_str());
    // The text read earlier may still be held by the cache, but a page whose file is gone must
    // give null and not that old copy.
    EXPECT_EQ(cache.Read(path), nullptr);
}

// The requests of one batch of socket events had all begun to arrive before it began: the file is
// asked after once for them, and the next batch, or a read outside a batch, sees any change.
TEST(PageCache, AsksAfterAFileOnceABatch) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/page.html";
    PageCache cache;
    std::ofstream(path) << "first";
    // The second argument numbers the batch. Batch 7 looks at the file here, so its next read
    // still gives the old text after the file has changed, while batch 8 looks afresh.
    EXPECT_EQ(*cache.Read(path, 7), "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path) << "again";
    EXPECT_EQ(*cache.Read(path, 7), "first") << "the batch's own look at the file";
    EXPECT_EQ(*cache.Read(path, 8), "again") << "the next batch";
    std::ofstream(path) << "the third";  // another size: no clock step needed
    EXPECT_EQ(*cache.Read(path), "the third") << "outside a batch";
    // Batch 8 had already seen "again", so this answer shows that a read without a number replaces
    // what the batch knew. The same number then goes on giving "the third" even after the file is
    // removed.
    EXPECT_EQ(*cache.Read(path, 8), "the third") << "asked again after a read outside the batch";
    std::remove(path.c_str());
    EXPECT_EQ(*cache.Read(path, 8), "the third") << "removed after the batch looked";
    EXPECT_EQ(cache.Read(path, 9), nullptr);
}

}  // namespace

namespace {

TEST(FormLoad, ListensAndBuildsTheStandardHeader) {
    ServerOptions options;
    // Port 0 lets the system pick, so ListeningPort must report the port really bound and not the
    // 0 that was asked for.
    options.port = 0;
    options.startBrowser = false;
    Form1 form(options);
    const Result<void> loaded = form.Form_Load();
    ASSERT_TRUE(loaded) << loaded.Error();
    EXPECT_NE(form.ListeningPort(), 0);
    EXPECT_EQ(form.StdHeader(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n");

    // The lambda is called on the spot to copy the options with the port that the first form
    // holds. That form stays alive until the end of the test, so the second must be refused.
    Form1 second([&] {
        ServerOptions taken = options;
        taken.port = form.ListeningPort();
        return taken;
    }());
    const Result<void> refused = second.Form_Load();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.Error().empty());
}

}  // namespace

namespace {

// A wildcard address cannot be opened in a browser, so it becomes the loopback address of its own
// family; the empty one becomes the IPv4 loopback. Port 80 is left out as the default of http, and
// IPv6 addresses need brackets to keep their colons apart from the port.
TEST(LocalRootAddress, IsLoopbackForEveryInterfaceAndTheAddressListenedOnOtherwise) {
    const struct {
        const char* listening;
        uint16_t port;
        const char* root;
    } rows[] = {
        {"", 80, "http://127.0.0.1/"},          {"0.0.0.0", 8080, "http://127.0.0.1:8080/"},
        {"::", 80, "http://[::1]/"},            {"192.168.1.20", 8080, "http://192.168.1.20:8080/"},
        {"fd00::2", 8080, "http://[fd00::2]:8080/"},
    };
    for (const auto& row : rows) EXPECT_EQ(LocalRootAddress(row.listening, row.port), row.root) << row.listening;
}

// Only an address the server listens on is named: one address alone, without its loopback twin
// of the other family; 0.0.0.0 and :: one family each, as the listener binds them.
TEST(OpenAddressLines, NameOnlyTheAddressesListenedOn) {
    // The machine's addresses are passed in, so the expected lines do not depend on the computer
    // that runs the test. The link-local fe80::1 is there to be left out: no row expects it.
    const std::vector<QHostAddress> machine = {QHostAddress("127.0.0.1"), QHostAddress("::1"),
                                               QHostAddress("192.168.1.20"), QHostAddress("fd00::2"),
                                               QHostAddress("fe80::1")};
    const std::string lan4 = "framechat: open http://192.168.1.20:8080/ in a browser on this network";
    const std::string lan6 = "framechat: open http://[fd00::2]:8080/ in a browser on this network";
    const std::string loop4 = "framechat: open http://127.0.0.1:8080/ in a browser on this machine";
    const std::string loop6 = "framechat: open http://[::1]:8080/ in a browser on this machine";
    const struct {
        const char* listening;
        std::vector<std::string> lines;
    } rows[] = {
        {"", {lan4, lan6, loop4, loop6}},
        {"0.0.0.0", {lan4, loop4}},
        {"::", {lan6, loop6}},
        {"127.0.0.1", {loop4}},
        {"::1", {loop6}},
        {"::ffff:127.0.0.1", {loop4}},
        {"192.168.1.20", {lan4}},
        {"fd00::2", {lan6}},
        {"10.9.9.9", {"framechat: open http://10.9.9.9:8080/ in a browser on this network"}},
    };
    for (const auto& row : rows) EXPECT_EQ(OpenAddressLines(row.listening, 8080, machine), row.lines) << row.listening;
}

}  // namespace
