// Query parameter lookup, URL decoding (with its replace-in-order results), the hexadecimal
// escape reader and the growable-list append.
#include "text/query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::vector<std::string> Entries(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

struct ParamRow {
    ParamList params;
    const char* name;
    std::optional<std::string> value;
};

// The name ends at the first equals sign, so "USER=a=b" gives "a=b", and an entry without one is
// passed over. Names are compared as they stand, without decoding. An empty value is found, which
// differs from nullopt for a missing name or a missing list.
TEST(GetParam, FirstExactNameWinsAndValuesStayEncoded) {
    const ParamRow rows[] = {
        {Entries({"USER=Bob", "SAYS=hi"}), "USER", "Bob"},
        {Entries({"USER=Bob", "SAYS=hi"}), "SAYS", "hi"},
        {Entries({"USER=Bob", "SAYS=hi"}), "WHOTO", std::nullopt},
        {Entries({"USER=a=b"}), "USER", "a=b"},
        {Entries({"USER="}), "USER", ""},
        {Entries({"USER", "USER=x"}), "USER", "x"},
        {Entries({"user=bob"}), "USER", std::nullopt},
        {Entries({"USER=a", "USER=b"}), "USER", "a"},
        {Entries({"USERNAME=a", "USE=b", "USER=c"}), "USER", "c"},
        {Entries({"USER=Jo+B%41"}), "USER", "Jo+B%41"},
        {Entries({"=x"}), "", "x"},
        {Entries({"=x"}), "USER", std::nullopt},
        {Entries({"US%45R=x"}), "USER", std::nullopt},
        {Entries({}), "USER", std::nullopt},
        {std::nullopt, "USER", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const ParamRow& row : rows) {
        EXPECT_EQ(GetParam(row.params, row.name), row.value) << row.name;
    }
}

struct DecodeRow {
    std::string text;
    std::string decoded;
};

// One hex digit is enough when the text ends or another escape follows: "%4%41" gives byte 4 and
// then A. Before any other character the escape is left alone, as in "%4g".
TEST(UrlDecode, PlusesAndEscapesDecodedInOnePass) {
    const DecodeRow rows[] = {
        {"a+b", "a b"},
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},
        {"%2B+", "+ "},
        {"4%41", "4A"},
        {"%E9", "\xE9"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"a%4", "a\x04"},
        {"%4%41", "\x04" "A"},
        // What an escape makes is never decoded again.
        {"%2541", "%41"},
        {"%2525", "%25"},
        {"%2541%41", "%41A"},
        {"%41%2541", "A%41"},
        {"%%2541", "%%41"},
        {"", ""},
    };
    for (const DecodeRow& row : rows) {
        EXPECT_EQ(UrlDecode(row.text), row.decoded) << row.text;
    }
}

TEST(UrlDecode, LayeredEscapesAreDecodedOnce) {
    // "%" then "25" k times then k times "%25": each layer would unwrap one more "%" if what an
    // escape makes were read again.
    const size_t k = 2000;
    // With k = 2 the text is "%2525%25%25" and decodes to "%25%%": the first escape yields a
    // percent sign, one "25" is left over, and the two later escapes yield one sign each.
    std::string text = "%";
    for (size_t i = 0; i < k; ++i) text += "25";
    for (size_t i = 0; i < k; ++i) text += "%25";
    std::string decoded = "%";  // the first "%25"
    for (size_t i = 1; i < k; ++i) decoded += "25";
    decoded += std::string(k, '%');
    EXPECT_EQ(UrlDecode(text), decoded);
}

// The work is done on bytes, so a letter of two UTF-8 bytes becomes two escapes. Line ends are
// escaped even when the caller keeps other characters, so a value cannot start a new header line.
TEST(UrlEncode, EscapesAllButTheUnreservedAndWhatTheCallerKeeps) {
    struct Row {
        std::string text;
        std::string alsoKept;
        std::string encoded;
    };
    const Row rows[] = {
        {"Az09-._~", "", "Az09-._~"},
        {"a b&c=d?", "", "a%20b%26c%3Dd%3F"},
        {"Zo\xC3\xAB", "", "Zo%C3%AB"},
        {"x\r\nSet-Cookie:", "", "x%0D%0ASet-Cookie%3A"},
        // An address that carries a value still encoded keeps its escapes and pluses.
        {"Zo%C3%AB+Ray*", "%+*", "Zo%C3%AB+Ray*"},
        {"a\r\nb %", "%+*", "a%0D%0Ab%20%"},
        {std::string("\0\xFF", 2), "", "%00%FF"},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(UrlEncode(row.text, row.alsoKept), row.encoded) << row.text;
        // The round trip holds only with nothing extra kept: a plus left as it is would come back
        // as a space.
        if (row.alsoKept.empty()) {
            EXPECT_EQ(UrlDecode(UrlEncode(row.text)), row.text) << row.text;
        }
    }
}

// The whole text must be the digits, so a sign, a space or a third digit is refused. The optional
// keeps a decoded zero byte apart from a failure.
TEST(HexToChar, OneOrTwoHexDigitsInEitherCase) {
    const struct {
        const char* head;
        std::optional<char> c;
    } rows[] = {
        {"41", 'A'}, {"ff", '\xFF'}, {"FF", '\xFF'}, {"0", '\0'}, {"a", '\x0A'},
        {"", std::nullopt}, {"g1", std::nullopt}, {"1g", std::nullopt}, {"-1", std::nullopt},
        {" 1", std::nullopt}, {"100", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HexToChar(row.head), row.c) << row.head;
    }
}

// An absent list is not an error: the first append creates it.
TEST(AppendItem, CreatesTheListThenGrowsItAtTheEnd) {
    std::optional<std::vector<std::string>> list;
    AppendItem(list, std::string("x"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, Entries({"x"}));
    AppendItem(list, std::string("y"));
    EXPECT_EQ(*list, Entries({"x", "y"}));
}

}  // namespace

namespace {

// The limit counts encoded bytes, and an escape that does not fit whole is dropped: "ab%41cd"
// gives "ab" for 3 and 4, and "ab%41" for 5. In "a%%41" the first percent sign starts no escape,
// so a limit of 3 keeps it and drops the second.
TEST(CutEncoded, NeverCutsInsideAnEscape) {
    const struct {
        const char* text;
        size_t limit;
        const char* cut;
    } rows[] = {
        {"abcdef", 10, "abcdef"}, {"abcdef", 3, "abc"}, {"ab%41cd", 3, "ab"}, {"ab%41cd", 4, "ab"},
        {"ab%41cd", 5, "ab%41"},  {"%41", 0, ""},       {"a%%41", 3, "a%"},
    };
    for (const auto& row : rows) EXPECT_EQ(CutEncoded(row.text, row.limit), row.cut) << row.text << " " << row.limit;
}

}  // namespace
