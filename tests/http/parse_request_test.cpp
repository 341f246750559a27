// How a received text is cut into a request: the worked examples and the edge cases of the
// request line, including the texts that cannot be cut.
#include "http/parse_request.h"


#include <gtest/gtest.h>

namespace {

// A received text and the parts expected from it. hasParams tells a request without a question
// mark from one with nothing behind it: the query is empty in both, but only the second has a
// parameter list.
struct ParseRow {
    const char* name;
    const char* received;
    const char* method;
    const char* page;
    const char* query;
    std::vector<std::string> params;  // ignored when hasParams is false
    bool hasParams;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseRow. Without it a failure would print the bytes of the struct.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class ParseRequestTest : public testing::TestWithParam<ParseRow> {};

// The assertions that stop the test guard the dereferences after them: parsed must hold a request,
// and Params must be present exactly when the row says so before its list is compared.
TEST_P(ParseRequestTest, CutsMethodPageAndQuery) {
    const ParseRow& row = GetParam();
    Strings cursor;
    const std::optional<HttpRequest> parsed = ParseRequest(cursor, row.received, "10.0.0.7");
    ASSERT_TRUE(parsed);
    const HttpRequest& request = *parsed;
    EXPECT_EQ(request.RemoteAddress, "10.0.0.7");
    EXPECT_EQ(request.Method, row.method);
    EXPECT_EQ(request.Page, row.page);
    EXPECT_EQ(request.Query, row.query);
    ASSERT_EQ(request.Params.has_value(), row.hasParams);
    if (row.hasParams) {
        EXPECT_EQ(*request.Params, row.params);
    }
}

// The lambda makes each row's name part of its test's name, so names must be unique and consist of
// letters and digits, without blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    RequestLines, ParseRequestTest,
    testing::Values(
        ParseRow{"RootWithHeaderLines", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "", "", {}, false},
        ParseRow{"PageWithoutQuery", "GET /login.html HTTP/1.1", "GET", "login.html", "", {}, false},
        ParseRow{"QueryCutIntoParams", "GET /banner.html?USER=a&SAYS=b HTTP/1.1", "GET", "banner.html",
                 "USER=a&SAYS=b", {"USER=a", "SAYS=b"}, true},
        ParseRow{"EmptyQueryStillHasParams", "GET /banner.html? HTTP/1.1", "GET", "banner.html", "", {}, true},
        ParseRow{"RootWithQuery", "GET /?USER=a HTTP/1.1", "GET", "", "USER=a", {"USER=a"}, true},
        ParseRow{"OnlyTheFirstQuestionMarkSeparates", "GET /frames.html?USER=a?b HTTP/1.1", "GET", "frames.html",
                 "USER=a?b", {"USER=a?b"}, true},
        ParseRow{"EmptyParamsStay", "GET /x?a&&b= HTTP/1.1", "GET", "x", "a&&b=", {"a", "", "b="}, true},
        ParseRow{"MethodAndCaseAsSent", "POST /LOGIN.HTML HTTP/1.1", "POST", "LOGIN.HTML", "", {}, false},
        ParseRow{"PageNameIsNotDecoded", "GET /login%2Ehtml HTTP/1.1", "GET", "login%2Ehtml", "", {}, false},
        // Only the first character after the method's space is dropped.
        ParseRow{"OnlyTheFirstCharacterAfterTheSpaceIsDropped", "GET http://host/login.html HTTP/1.1", "GET",
                 "ttp://host/login.html", "", {}, false},
        // Leading spaces go, a leading line break stays part of the method.
        ParseRow{"LeadingSpacesGo", "   GET /a.html HTTP/1.1", "GET", "a.html", "", {}, false},
        ParseRow{"LeadingLineBreakJoinsTheMethod", "\r\nGET /a.html HTTP/1.1", "\r\nGET", "a.html", "", {}, false},
        // One space: the page runs up to the first space of the header lines.
        ParseRow{"OneSpaceRunsIntoTheHeaderLines", "GET /x.html\r\nHost: h\r\n", "GET", "x.html\r\nHost:", "", {},
                 false},
        ParseRow{"OneSpaceQueryRunsIntoTheHeaderLines", "GET /b.html?USER=a\r\nHost: h\r\n", "GET", "b.html",
                 "USER=a\r\nHost:", {"USER=a\r\nHost:"}, true}),
    [](const testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

// The short texts lack a second space, or have both spaces side by side with no page between them.
// The long one has the same form as a good request and fails for its size alone.
TEST(ParseRequestFailures, TextsThatCannotBeCutGiveNoRequest) {
    const std::string tooLong = "GET /" + std::string(40000, 'a') + " HTTP/1.1";
    for (const std::string& received :
         std::vector<std::string>{"GET", "GET /only-one-space", "GET  /double", tooLong}) {
        // A new cursor for each text keeps one failed cut from influencing the next.
        Strings cursor;
        EXPECT_FALSE(ParseRequest(cursor, received, "1.2.3.4")) << received.substr(0, 30);
    }
}

// The first request has a query and the second has none, so parameters left in the shared cursor
// would show up as a value in the second.
TEST(ParseRequestSharedCursor, NothingCarriesOverBetweenRequests) {
    Strings cursor;
    ASSERT_TRUE(ParseRequest(cursor, "GET /a?b HTTP/1.1", "x"));
    const std::optional<HttpRequest> second = ParseRequest(cursor, "GET /c.html HTTP/1.1", "x");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Page, "c.html");
    EXPECT_FALSE(second->Params.has_value());
}

struct CompleteRow {
    const char* received;
    bool complete;
};

// Blanks and breaks in front are skipped, and then the first carriage return or line feed
// completes the line. This says nothing about whether the line can be cut: "GET" with a carriage
// return is complete, yet ParseRequest needs two spaces.
TEST(RequestLineComplete, AtTheFirstLineEndPastLeadingBlanksAndBreaks) {
    const CompleteRow rows[] = {
        {"", false},           {"   ", false},       {"GET /a", false},          {"  GET /a", false},
        {"GET /a ", false},    {"GET /a HTTP/1.1", false},  // the version may still be on its way
        {"GET /a\n", true},    {"GET\r", true},      {"\r\n", false},           {" \r\n\r\n ", false},
        {"\r\nGET /a HTTP/1.1\r\n", true},  {"GET /a HTTP/1.1\r\nHost: x", true},
    };
    for (const auto& row : rows) EXPECT_EQ(RequestLineComplete(row.received), row.complete) << row.received;
}

}  // namespace

namespace {

// The headers are what HeaderLines gives for the text so far, which need not be empty while the
// request is still incomplete.
struct HeadRow {
    std::string received;
    bool complete;
    std::string headers;
};

// A request line with a version waits for the empty line after the headers, and the carriage
// return that begins that line is enough. A line without a version is complete at its own end. The
// version ending in "1.1x" still makes the request wait, and a body never counts among the
// headers.
TEST(RequestComplete, OnceTheHeaderLinesHaveEndedOrNoneCanCome) {
    const HeadRow rows[] = {
        {"GET /a HTTP/1.1", false, ""},
        {"GET /a HTTP/1.1\r\n", false, ""},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", false, "Host: x\r\n"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r", true, "Host: x\r\n"},
        {"GET /a HTTP/1.1\r\n\r\n", true, ""},
        {"GET /a HTTP/1.1\r\nHost: x\r\nCookie: k=v\r\n\r\nbody", true, "Host: x\r\nCookie: k=v\r\n"},
        {"GET /a HTTP/1.1\nHost: x\n\n", true, "Host: x\n"},
        {"\r\n  GET /a HTTP/1.0\r\nA: b\r\n\r\n", true, "A: b\r\n"},
        // Without a version nothing more is to come.
        {"GET /a\r\n", true, ""},
        {"GET /a b\r\n", true, ""},
        {"GET /a?b HTTP/1.1x\r\n", false, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RequestComplete(row.received), row.complete) << row.received;
        EXPECT_EQ(HeaderLines(row.received), row.headers) << row.received;
    }
}

}  // namespace
