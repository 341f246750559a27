/*
 * Looks up headers and cookies in one shared block of raw lines, which mixes letter case, repeated
 * names, stray blanks and a line without a colon that must not disturb the others.
 */
#include "http/request_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kHeaders =
    "Host: room:8080\r\n"
    "cookie: a=1; framechat_key=K1.K2 ; b=\r\n"
    "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n"
    "x-forwarded-for:10.0.0.3\r\n"
    "Broken line without colon\r\n"
    "Origin:   http://room:8080  \r\n";

TEST(HeaderValues, AreFoundWhateverTheCaseOfTheirName) {
    EXPECT_EQ(HeaderValues(kHeaders, "X-FORWARDED-FOR"),
              (std::vector<std::string_view>{"10.0.0.1, 10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(HeaderValue(kHeaders, "origin"), "http://room:8080");
    EXPECT_EQ(HeaderValue(kHeaders, "Referer"), std::nullopt);
    EXPECT_EQ(HeaderValue("", "Host"), std::nullopt);
}

// The whole name must match, so the beginning of a cookie's name finds nothing. A pair with
// nothing after "=" gives an empty value, which differs from no cookie.
TEST(CookieValue, IsTheNamedPairOfAnyCookieLine) {
    EXPECT_EQ(CookieValue(kHeaders, "framechat_key"), "K1.K2");
    EXPECT_EQ(CookieValue(kHeaders, "a"), "1");
    EXPECT_EQ(CookieValue(kHeaders, "b"), "");
    EXPECT_EQ(CookieValue(kHeaders, "framechat"), std::nullopt);
    EXPECT_EQ(CookieValue(kHeaders, "Host"), std::nullopt);
}

}  // namespace
