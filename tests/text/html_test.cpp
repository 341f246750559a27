// Markup stripping (tags cut at the angle brackets, the line-break rules, the one entity) and
// HTML escaping.
#include "text/html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HtmlRow {
    std::string text;
    std::string result;
};

// The text is cut at each "<", and every piece then loses all up to and including its first ">".
// So "1 > 0" keeps only " 0", a ">" inside an attribute ends the tag early, and "a<b", which has
// no ">", loses just the bracket.
TEST(StripHtml, TagsGoAndTextAfterThemStays) {
    const HtmlRow rows[] = {
        {"<b>Bob</b>", "Bob"},
        {"Bob", "Bob"},
        {"a<b", "ab"},
        {"a<", "a"},
        {"<", ""},
        {"", ""},
        {"1 > 0", " 0"},
        {"<a title=\"x>y\">z", "y\">z"},
        {"&lt;b&gt;", "&lt;b&gt;"},
        {"x&nbsp;y", "x y"},
        {"x&NBSP;y", "x&NBSP;y"},
        {"x&nbsp y", "x&nbsp y"},
        {"<&nbsp;>x", "x"},
        {"\xE9<i>\xFF", "\xE9\xFF"},
    };
    for (const HtmlRow& row : rows) {
        EXPECT_EQ(StripHtml(row.text), row.result) << row.text;
    }
}

// A tag whose name begins with a lower-case "br" puts CR LF before its text, which is why
// "<bread>" breaks the line as well. Text after a tag that is exactly one CR LF is dropped: in
// "a<br><br>b" the first break vanishes and the second stays. Two CR LF in a row are kept.
TEST(StripHtml, LineBreakTagsUnlessDirectlyBeforeATagOrAtTheEnd) {
    const HtmlRow rows[] = {
        {"a<br>b", "a\r\nb"},
        {"<br/>x", "\r\nx"},
        {"<br clear=all>x", "\r\nx"},
        {"<bread>x", "\r\nx"},
        {"a<BR>b", "ab"},
        {"a<br>", "a"},
        {"<br>", ""},
        {"a<br><br>b", "a\r\nb"},
        {"<b>\r\n<i>x", "x"},
        {"a\r\n<i>x", "a\r\nx"},  // no ">" in the first piece: it stays whole
        {"<b>\r\n", ""},
        {"<b>\r\n\r\n<i>", "\r\n\r\n"},
    };
    for (const HtmlRow& row : rows) {
        EXPECT_EQ(StripHtml(row.text), row.result) << row.text;
    }
}

TEST(StripHtml, PiecesOfAnyLength) {
    const std::string longName(40000, 'n');
    EXPECT_EQ(StripHtml("<" + longName + ">x"), "x");
    EXPECT_EQ(StripHtml("<br" + longName + ">x"), "\r\nx");
    EXPECT_EQ(StripHtml(longName + "<i>"), longName);
}

// Text that is already escaped is escaped again, "&amp;" giving "&amp;amp;", so a text must pass
// through here only once.
TEST(HtmlEscape, TheFiveMarkupCharactersOnly) {
    const HtmlRow rows[] = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a&b \"c\"", "a&amp;b &quot;c&quot;"},
        {"&amp;", "&amp;amp;"},
        {"plain \xE9\t+%41", "plain \xE9\t+%41"},
        {"", ""},
    };
    for (const HtmlRow& row : rows) {
        EXPECT_EQ(HtmlEscape(row.text), row.result) << row.text;
    }
}

}  // namespace
