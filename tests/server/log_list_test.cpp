// The log lines on standard output: one output line per item, with what a peer chose cut to its
// limit and every character that could forge or disguise a line escaped.
#include "server/log_list.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

struct LoggedRow {
    const char* what;
    std::string value;
    std::string line;
};

// What one LogList item writes, read back from a pipe.
std::string Logged(std::string_view fixed, std::string_view value) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    std::string out;
    {
        LogOutput output(fds[1]);
        output.SetDeferral([](std::function<void()>) {});
        LogList list("request: ", output);
        list.AddItem(fixed, value);
        output.Flush();
    }
    ::close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    ::close(fds[0]);
    return out;
}

TEST(LogList, EachItemIsOneLineThatAPeerCannotForge) {
    const std::string longValue = std::string(LogList::kMaxValueBytes - 1, 'a') + "\xE2\x80\xAE" + "tail";
    const LoggedRow rows[] = {
        {"plain", "login.html", "request: 1 - 10.0.0.1 login.html\n"},
        {"a line break", "x\r\nrequest: 2 - 10.0.0.9 y", "request: 1 - 10.0.0.1 x\\x0D\\x0Arequest: 2 - 10.0.0.9 y\n"},
        {"a bidi override", "\xE2\x80\xAE" "lmth.nigol", "request: 1 - 10.0.0.1 \\u{202E}lmth.nigol\n"},
        {"a C1 control", "\xC2\x9B" "2J", "request: 1 - 10.0.0.1 \\u{009B}2J\n"},
        {"a byte that is not UTF-8", "a\xFF", "request: 1 - 10.0.0.1 a\\xFF\n"},
        {"cut at its limit, never inside a character", longValue,
         "request: 1 - 10.0.0.1 " + std::string(LogList::kMaxValueBytes - 1, 'a') + "\xE2\x80\xA6\n"},
    };
    for (const LoggedRow& row : rows) EXPECT_EQ(Logged("1 - 10.0.0.1 ", row.value), row.line) << row.what;
}

}  // namespace
