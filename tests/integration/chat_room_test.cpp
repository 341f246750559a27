// The chat room seen from outside: entering the room, the banner's list of people, the message
// stream, and posting into every open stream, with everything a participant typed escaped on the
// way into a page.
//
// "Nothing was sent" is shown without waiting where possible: after a post that must send
// nothing, a valid post follows, and the stream's next bytes must be exactly that second line.
#include "chat_fixture.h"

#include <algorithm>
#include <map>
#include <thread>

namespace {

using namespace chat;

// SAYS as long as a line may hold it: quotes, six bytes each once escaped.
const std::string kLongestSays(500, '"');

// The text with its quotes escaped, as a line shows them.
std::string QuotesEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return escaped;
}

// ---------------------------------------------------------------------------------------------
// Entering the room

TEST_F(ChatRoom, RegistersEachDisplayNameOnce) {
    struct Step {
        std::string path;
        std::string reply;
    };
    const std::vector<Step> steps = {
        {"/frames.html?USER=Ann&SAYS=hello", FramesPage("Ann", "hello")},
        {"/frames.html?USER=Ann&SAYS=again", kNameHeldSorry},
        {"/frames.html?USER=<b>Ann</b>", kNameHeldSorry},  // the same name once markup is stripped
        {"/frames.html?USER=%3Cb%3EAnn%3C%2Fb%3E", kNameHeldSorry},  // the markup as a browser sends it
        {"/frames.html?USER=Ann+", kNameHeldSorry},  // white space around a name does not count
        {"/frames.html?USER=%41nn", kNameHeldSorry},  // the same name in another encoding
        {"/frames.html?USER=ann", kNameHeldSorry},  // nor does letter case
        {"/frames.html?USER=Ann+B", FramesPage("Ann+B", "")},
        {"/frames.html?USER=Ann%20B", kNameHeldSorry},
        {"/frames.html?USER=Zo%C3%AB", FramesPage("Zo%C3%AB", "")},
        {"/frames.html?USER=" + std::string(64, 'x'), FramesPage(std::string(64, 'x'), "")},
        {"/frames.html?USER=" + std::string(65, 'y'), kSorryPage},  // longer than a name may be
        {"/frames.html?USER=" + std::string(41, '"'), kSorryPage},  // too long once escaped
        {"/FRAMES.HTML?USER=Cy", FramesPage("Cy", "")},
        {"/frames.html", kSorryPage},  // no one goes by no name
        {"/frames.html?USER=", kSorryPage},
        {"/frames.html?USER=<i></i>", kSorryPage},
        {"/frames.html?USER=%E2%A0%80", kSorryPage},                  // a braille blank draws nothing
        {"/frames.html?USER=%E2%A0%80%E3%85%A4", kSorryPage},         // nor does a Hangul filler beside it
        {"/frames.html?USER=Cy%E2%A0%80", kNameHeldSorry},            // Cy once the blank is trimmed
        {"/frames.html?USER=-.-", kSorryPage},                        // no letter, digit or emoji
        {"/frames.html?USER=%F0%9F%91%A8%E2%80%8D%F0%9F%91%A9%E2%80%8D%F0%9F%91%A7",
         FramesPage("%F0%9F%91%A8%E2%80%8D%F0%9F%91%A9%E2%80%8D%F0%9F%91%A7", "")},  // a family: one emoji
        {"/frames.html?SAYS=hi", kSorryPage},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        Client::Reply reply = Get(step.path);
        TakeKey(reply.data);
        EXPECT_EQ(reply.data, step.reply);
        EXPECT_TRUE(reply.Eof());
    }
}

TEST_F(ChatRoom, FillsTheFramesPlaceholdersInOrderWithEscapedValuesAsReceived) {
    struct Row {
        std::string query;
        std::string reply;
    };
    const std::vector<Row> rows = {
        // What a fill brings in is never filled again.
        {"USER=%SAYS%&SAYS=hi", FramesPage("%SAYS%", "hi")},
        // The entry text's %USERNAME% comes in after the names were filled: it stays.
        {"USER=Bo&SAYS=%USERNAME%", FramesPage("Bo", "%USERNAME%")},
        // Still URL-encoded, as the body frame must send the name back.
        {"USER=Jo+%3Cb%3E&SAYS=a%26b", FramesPage("Jo+%3Cb%3E", "a%26b")},
        {"USER=x\"y'z<q>&SAYS=<script>", FramesPage("x&quot;y&#39;z&lt;q&gt;", "&lt;script&gt;")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        EXPECT_EQ(Enter(row.query).data, row.reply);
    }
}

// ---------------------------------------------------------------------------------------------
// The banner

TEST_F(ChatRoom, BannerListsEveryoneInTheOrderTheyEntered) {
    for (const char* name :
         {"Ann", "Bob", "<i>Cy</i>", "x\"y", "Dee+Dee", "it's", "Zo%C3%AB+Ray", "%3Cb%3EAl%3C/b%3E", "+Jo+%3Cb%3E"})
        ASSERT_FALSE(IsSorry(Enter(std::string("USER=") + name).data)) << name;
    // The list and the banner's own name show names as people typed them: decoded, markup
    // stripped, trimmed, escaped.
    EXPECT_EQ(Post("USER=+Jo+%3Cb%3E").data,
              BannerPage("Jo", {"Ann", "Bob", "Cy", "x&quot;y", "Dee Dee", "it&#39;s", "Zo\xC3\xAB Ray", "Al", "Jo"}));
}

// ---------------------------------------------------------------------------------------------
// The message stream

TEST_F(ChatRoom, StreamOpensWithItsExactBytesAndStaysOpen) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    ChunkedStream stream = OpenStream("USER=Ann");
    EXPECT_TRUE(server.WaitForStdoutLine("stream: 1 - 127.0.0.1 USER=Ann"));
    for (const char* says : {"one", "two"}) {
        Post(PostQuery("Ann", "says", "all", says));
        EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", says));
    }
}

struct StreamCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // query and address of each entry
    std::string path;
    std::string keyOf;  // the name (as entered) whose key the request carries; empty: none
    std::string from;
    std::optional<std::string> loggedParam;  // the stream's log shows this; none: redirected
};

void PrintTo(const StreamCase& row, std::ostream* os) { *os << row.name; }

class StreamRequests : public ChatRoom, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamRequests, OpenForTheUserWithTheirKeyOrRedirect) {
    const StreamCase& row = GetParam();
    for (const auto& [query, from] : row.entries) ASSERT_FALSE(IsSorry(Enter(query, from).data));
    Client stream;
    ASSERT_TRUE(stream.Connect(Port(), row.from));
    ASSERT_TRUE(stream.Send(fixture::Get(row.path, KeyHeader(row.keyOf))));
    if (!row.loggedParam) {
        const Client::Reply reply = stream.ReadToEof();
        EXPECT_EQ(reply.data, fixture::kRedirect);
        EXPECT_TRUE(reply.Eof());
        return;
    }
    EXPECT_EQ(stream.ReadExactly(kStreamOpening.size()).data, kStreamOpening);
    const std::string address = row.from.empty() ? "127.0.0.1" : row.from;
    EXPECT_TRUE(server.WaitForStdoutLine("stream: 1 - " + address + " " + *row.loggedParam));
}

INSTANTIATE_TEST_SUITE_P(
    ChatRoom, StreamRequests,
    testing::Values(
        StreamCase{"UnknownUser", {{"USER=Ann", ""}}, "/body.html?USER=Bob", "Ann", "", std::nullopt},
        StreamCase{"SameAddressWithoutTheKey", {{"USER=Ann", ""}}, "/body.html?USER=Ann", "", "", std::nullopt},
        StreamCase{"AnotherNamesKey", {{"USER=Ann", ""}, {"USER=Bob", ""}}, "/body.html?USER=Bob", "Ann", "",
                   std::nullopt},
        // The key makes the request the user's, from whichever machine.
        StreamCase{"OtherAddressWithTheKey", {{"USER=Ann", ""}}, "/body.html?USER=Ann", "Ann", kSecond,
                   "USER=Ann"},
        StreamCase{"EnteredFromTheOtherAddress", {{"USER=Ann", kSecond}}, "/body.html?USER=Ann", "Ann", kSecond,
                   "USER=Ann"},
        StreamCase{"NameInOtherCase", {{"USER=Ann", ""}}, "/body.html?USER=ann", "Ann", "", std::nullopt},
        StreamCase{"NameInOtherEncoding", {{"USER=Ann+B", ""}}, "/body.html?USER=Ann%20B", "Ann+B", "",
                   std::nullopt},
        StreamCase{"NameAsEntered", {{"USER=Ann+B", ""}}, "/body.html?USER=Ann+B", "Ann+B", "", "USER=Ann+B"},
        StreamCase{"PageInCapitals", {{"USER=Ann", ""}}, "/BODY.HTML?USER=Ann", "Ann", "", "USER=Ann"},
        StreamCase{"LogShowsTheFirstParameter", {{"USER=Ann", ""}}, "/body.html?x=%41&USER=Ann", "Ann", "",
                   "x=%41"},
        StreamCase{"EmptyNameWithoutANamelessUser", {{"USER=Ann", ""}}, "/body.html?USER=", "Ann", "",
                   std::nullopt},
        // No one can have entered without a name, so a key finds no one under none.
        StreamCase{"NoNameFindsNoOne", {{"USER=Ann", ""}}, "/body.html", "Ann", "", std::nullopt}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(ChatRoom, StreamRequestWithoutTheKeyLeavesTheStreamInPlace) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    EXPECT_EQ(Get("/body.html?USER=Ann").data, fixture::kRedirect);
    Post(PostQuery("Ann", "says", "all", "still+here"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "still here"));
}

TEST_F(ChatRoom, EachOfAPersonsFourStreamsTakesTheirLinesAndAFifthEndsTheOldest) {
    Enter("USER=Ann");
    ChunkedStream first = OpenStream("USER=Ann");
    std::vector<ChunkedStream> tabs;
    for (int i = 0; i < 3; ++i) tabs.push_back(OpenStream("USER=Ann"));
    Post(PostQuery("Ann", "says", "all", "four"));
    EXPECT_EQ(NextLine(first), ChatLine("Ann", "says", "all", "four"));
    for (ChunkedStream& tab : tabs) EXPECT_EQ(NextLine(tab), ChatLine("Ann", "says", "all", "four"));
    tabs.push_back(OpenStream("USER=Ann"));
    EXPECT_EQ(NextLine(tabs.back()), ChatLine("Ann", "says", "all", "four")) << "the history a new stream replays";
    Post(PostQuery("Ann", "says", "all", "hi"));
    for (ChunkedStream& tab : tabs) EXPECT_EQ(NextLine(tab), ChatLine("Ann", "says", "all", "hi"));
    // The oldest stream was ended as a whole response and closed: it holds no descriptor.
    const Client::Reply old = first.ReadToEof();
    EXPECT_EQ(old.data.find_first_not_of(' '), std::string::npos) << "only the blanks that fill its chunk";
    EXPECT_TRUE(first.Terminated()) << first.Fault();
    EXPECT_EQ(old.end, Client::End::Eof);
}

class ShortRequestDeadline : public ChatRoom {
protected:
    ShortRequestDeadline() : ChatRoom({"--request-deadline-ms", "500"}) {}
};

// An idle connection is closed after its deadline; a stream, which sent its request long ago, is not.
TEST_F(ShortRequestDeadline, StreamOutlivesTheIdleDeadline) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    Client idle;
    ASSERT_TRUE(idle.Connect(Port()));
    const Client::Reply closed = idle.ReadToEof(10s);
    ASSERT_TRUE(closed.Eof()) << "the idle connection serves as the clock here";
    Post(PostQuery("Ann", "says", "all", "later"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "later"));
}

// ---------------------------------------------------------------------------------------------
// Posting

TEST_F(ChatRoom, PostReachesEveryStreamThePostersOwnIncluded) {
    Enter("USER=Ann");
    Enter("USER=Bob");
    Enter("USER=Cy");  // never opens a stream: skipped, and still present
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");

    const Client::Reply banner = Post(PostQuery("Ann", "says", "Bob", "hi+there"));
    EXPECT_EQ(banner.data, BannerPage("Ann", {"Ann", "Bob", "Cy"}));
    EXPECT_TRUE(banner.Eof());
    for (ChunkedStream* stream : {&ann, &bob}) EXPECT_EQ(NextLine(*stream), ChatLine("Ann", "says", "Bob", "hi there"));

    Post(PostQuery("Bob", "asks", "all", "why%3F"));
    for (ChunkedStream* stream : {&ann, &bob}) EXPECT_EQ(NextLine(*stream), ChatLine("Bob", "asks", "all", "why?"));

    // Cy may post without a stream; missing parameters give empty text. A query that names only
    // the person is the banner's own address, which posts nothing.
    Post("USER=Cy");
    Post("USER=Cy&ACTION=waves");
    for (ChunkedStream* stream : {&ann, &bob}) EXPECT_EQ(NextLine(*stream), ChatLine("Cy", "waves", "", ""));
}

struct DecodeCase {
    const char* name;
    std::string user, action, whoTo, says;  // as they stand in the query
    std::string line;                        // the line as it must arrive
};

void PrintTo(const DecodeCase& row, std::ostream* os) { *os << row.name; }

class PostedValues : public ChatRoom, public testing::WithParamInterface<DecodeCase> {};

TEST_P(PostedValues, AreDecodedEachOnItsOwnThenEscaped) {
    const DecodeCase& row = GetParam();
    ASSERT_FALSE(IsSorry(Enter("USER=" + row.user).data));
    ChunkedStream stream = OpenStream("USER=" + row.user);
    Post(PostQuery(row.user, row.action, row.whoTo, row.says));
    EXPECT_EQ(NextLine(stream), row.line);
}

DecodeCase Says(const char* name, std::string says, std::string shown) {
    return {name, "Ann", "says", "all", std::move(says), ChatLine("Ann", "says", "all", shown)};
}

INSTANTIATE_TEST_SUITE_P(
    ChatRoom, PostedValues,
    testing::Values(
        Says("PlusIsABlank", "a+b", "a b"),
        Says("Escapes", "%41%42", "AB"),
        Says("HexInEitherCase", "%4a%4A", "JJ"),
        Says("EncodedPlusStaysAPlus", "%2B", "+"),
        Says("TrailingPercent", "100%", "100%"),
        Says("BadEscapesStay", "%zz%4g", "%zz%4g"),
        Says("PercentBeforeAnEscape", "%%41", "%A"),
        Says("OneDigitEscapeGivesAControlThatIsRemoved", "a%4", "a"),
        Says("HighByteAloneIsNoCharacter", "%E9", "\xEF\xBF\xBD"),
        Says("DecodedOnce", "%2541", "%41"),
        Says("AmpersandEscaped", "fish%26chips", "fish&amp;chips"),
        Says("ApostropheEscaped", "it%27s", "it&#39;s"),
        Says("LineBreakTagEscaped", "%3Cbr%3E", "&lt;br&gt;"),
        DecodeCase{"EachValueDecodedAlone", "Ann", "says", "%2541", "%41",
                   ChatLine("Ann", "says", "%41", "A")},
        // The poster is named as the list of people shows them.
        DecodeCase{"PosterByShownName", "+Zo%C3%AB+%3Cb%3ERay%3C/b%3E", "waves%21", "the+room", "x",
                   ChatLine("Zo\xC3\xAB Ray", "waves!", "the room", "x")}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A line that shows nothing is refused with its reason, to a page with a script and to one
// without, and reaches no stream; the next line does.
struct BlankCase {
    const char* name;
    std::string says;  // as it stands in the query
};

void PrintTo(const BlankCase& row, std::ostream* os) { *os << row.name; }

class BlankLines : public ChatRoom, public testing::WithParamInterface<BlankCase> {
protected:
    BlankLines() : ChatRoom(WithoutHistory({}), WithStatus()) {}
    static PageFiles WithStatus() {
        PageFiles pages = fixture::Pages();
        pages["banner.html"] += "status=[%STATUS%]\n";
        return pages;
    }
};

TEST_P(BlankLines, AreRefusedWithTheirReasonAndPostNothing) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    const std::string query = PostQuery("Ann", "says", "all", GetParam().says);
    EXPECT_EQ(Post(query).data, fixture::StatusHeader("400 Bad Request") +
                                    BannerPage("Ann", {"Ann"}).substr(kHeader.size()) +
                                    "status=[not posted: the line is blank]\n");
    EXPECT_EQ(Post(query + "&REPLY=status").data,
              fixture::StatusHeader("400 Bad Request") + "<html><p>Not posted: the line is blank.");
    Post(PostQuery("Ann", "says", "all", "+after+"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", " after "));
}

INSTANTIATE_TEST_SUITE_P(ChatRoom, BlankLines,
                         testing::Values(BlankCase{"Empty", ""}, BlankCase{"Spaces", "+++"},
                                         BlankCase{"TabsAndSpaces", "%09+%09"}, BlankCase{"NoBreakSpace", "%C2%A0"},
                                         BlankCase{"IdeographicSpace", "%E3%80%80"},
                                         BlankCase{"BraillePatternBlank", "%E2%A0%80"},
                                         BlankCase{"ZeroWidthSpace", "%E2%80%8B"},
                                         BlankCase{"LineBreaksThatCleaningRemoves", "%0D%0A"}),
                         [](const testing::TestParamInfo<BlankCase>& info) { return std::string(info.param.name); });

struct UnpostedCase {
    const char* name;
    std::string query;
    std::string keyOf;  // the name whose key the request carries; empty: none
    std::string reply;
};

void PrintTo(const UnpostedCase& row, std::ostream* os) { *os << row.name; }

class UnpostedLines : public ChatRoom, public testing::WithParamInterface<UnpostedCase> {};

TEST_P(UnpostedLines, AreAnsweredAndSendNothing) {
    const UnpostedCase& row = GetParam();
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream stream = OpenStream("USER=Ann");
    const Client::Reply reply = PostWithout(row.query, {}, KeyHeader(row.keyOf));
    EXPECT_TRUE(reply.Eof());
    EXPECT_EQ(reply.data, row.reply);
    // The key, not the address, makes a post Ann's: hers from another machine is posted.
    Post(PostQuery("Ann", "says", "all", "second"), kSecond);
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "second"));
}

INSTANTIATE_TEST_SUITE_P(
    ChatRoom, UnpostedLines,
    testing::Values(UnpostedCase{"SameAddressWithoutTheKey", PostQuery("Ann", "says", "all", "x"), "", kNameHeldReply},
                    UnpostedCase{"AnotherNamesKey", PostQuery("Ann", "says", "all", "x"), "Bob", kNameHeldReply},
                    UnpostedCase{"UnknownUser", PostQuery("Zed", "says", "all", "x"), "Ann", NotInRoomReply("Zed", "Zed")},
                    UnpostedCase{"NameInOtherCase", PostQuery("ann", "says", "all", "x"), "Ann", NotInRoomReply("ann", "ann")},
                    UnpostedCase{"NameInOtherEncoding", PostQuery("An%6E", "says", "all", "x"), "Ann",
                                 NotInRoomReply("An%6E", "Ann")},
                    UnpostedCase{"NoKnownParameters", "x=1", "Ann", kNotInRoomReply},
                    // Asks for no line at all: the banner alone.
                    UnpostedCase{"EmptyQuery", "", "Ann", BannerPage("", {"Ann", "Bob"})}),
    [](const testing::TestParamInfo<UnpostedCase>& info) { return std::string(info.param.name); });

// A room that holds the names of gone streams for a second only.
class ShortNameGrace : public ChatRoom {
protected:
    static constexpr auto kGrace = 1000ms;
    ShortNameGrace() : ChatRoom(WithoutHistory({"--name-grace-ms", std::to_string(kGrace.count())})) {}

    // Whether the banner comes to list exactly `present`, as the server lets go of people.
    bool ComesToList(const std::vector<std::string>& present) {
        return Eventually([&] { return Get("/banner.html").data == BannerPage("", present); });
    }
};

TEST_F(ShortNameGrace, GoneStreamsUserIsHeldForTheGraceThenRemoved) {
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");
    const auto closed = std::chrono::steady_clock::now();
    bob.Close();
    Post(PostQuery("Ann", "says", "all", "one"));
    EXPECT_EQ(NextLine(ann), ChatLine("Ann", "says", "all", "one"));
    // The grace starts once the server has seen the stream go, so within it Bob is surely present.
    const std::string during = Get("/banner.html").data;
    if (std::chrono::steady_clock::now() - closed < kGrace) {
        // Shown away once the server has seen the stream go.
        EXPECT_TRUE(during == BannerPage("", {"Ann", "Bob"}) || during == BannerPageWithAway("", {"Ann", "Bob"}, "Bob"))
            << "the name is held for its holder\n" << during;
    }

    ASSERT_TRUE(ComesToList({"Ann"})) << "Bob is let go once the grace has passed";
    EXPECT_GE(std::chrono::steady_clock::now() - closed, kGrace) << "and not before";

    // The removed user can no longer post, not even with his key, and a nameless stream request
    // meets the removed slot's empty name without finding a user there.
    EXPECT_EQ(Post(PostQuery("Bob", "says", "all", "ghost")).data, NotInRoomReply("Bob", "Bob"));
    EXPECT_EQ(Get("/body.html", {}, KeyHeader("Bob")).data, fixture::kRedirect);

    // The name is free again, for anyone.
    EXPECT_EQ(Enter("USER=Bob").data, FramesPage("Bob", ""));
    ChunkedStream bobAgain = OpenStream("USER=Bob");
    Post(PostQuery("Bob", "says", "all", "back"));
    for (ChunkedStream* stream : {&ann, &bobAgain}) EXPECT_EQ(NextLine(*stream), ChatLine("Bob", "says", "all", "back"));
}

TEST_F(ChatRoom, NewConnectionInAGoneStreamsSlotGetsEachLineOnce) {
    // Which loop takes a connection is the kernel's choice, so no test can make Carl's take the
    // slot that Ann's left on her loop; each loop's slots follow the same rule as one loop's.
    if (fixture::Loops() > 1) GTEST_SKIP() << "a slot is reused within one loop";
    Enter("USER=Ann");
    Enter("USER=Bob");
    Enter("USER=Carl");
    ChunkedStream ann = OpenStream("USER=Ann");
    ASSERT_TRUE(server.WaitForStdoutLine("stream: 1 - 127.0.0.1 USER=Ann"));
    ChunkedStream bob = OpenStream("USER=Bob");
    ann.Close();
    // Until a request is served on slot 1, the server may not have seen Ann's stream go.
    bool slotOneFree = false;
    for (int i = 0; i < 50 && !slotOneFree; ++i) {
        ExpectServesLogin();
        slotOneFree = server.WaitForStdoutLine("request: 1 - 127.0.0.1 login.html", 100ms);
    }
    ASSERT_TRUE(slotOneFree);
    ChunkedStream carl = OpenStream("USER=Carl");
    ASSERT_TRUE(server.WaitForStdoutLine("stream: 1 - 127.0.0.1 USER=Carl"))
        << "Carl's stream was to take the slot that Ann's stream left";

    // Ann's entry still names slot 1, which now carries Carl's connection: it must not write there.
    for (const char* says : {"first", "second"}) {
        Post(PostQuery("Bob", "says", "all", says));
        for (ChunkedStream* stream : {&bob, &carl}) EXPECT_EQ(NextLine(*stream), ChatLine("Bob", "says", "all", says));
    }
    EXPECT_EQ(Get("/banner.html").data, BannerPageWithAway("", {"Ann", "Bob", "Carl"}, "Ann"))
        << "Ann's name is held for her, and she is shown away";
}

TEST_F(ChatRoom, ScriptInANameOrALineArrivesEscaped) {
    const std::string name = "\"><script>alert('n')</script>";
    const std::string escapedName = "&quot;&gt;&lt;script&gt;alert(&#39;n&#39;)&lt;/script&gt;";
    EXPECT_EQ(Enter("USER=" + name + "&SAYS=<img+src=x>").data, FramesPage(escapedName, "&lt;img+src=x&gt;"));
    ChunkedStream stream = OpenStream("USER=" + name);
    const Client::Reply banner =
        Post(PostQuery(name, "<b>", "%22onmouseover=%27x", "%3Cscript%3Ealert(1)%3C/script%3E"));
    // The banner and the list show the name with its markup stripped, escaped.
    EXPECT_EQ(banner.data, BannerPage("alert(&#39;n&#39;)", {"alert(&#39;n&#39;)"}));
    EXPECT_EQ(NextLine(stream), ChatLine("alert(&#39;n&#39;)", "&lt;b&gt;", "&quot;onmouseover=&#39;x",
                                         "&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST_F(ShortNameGrace, StreamThatNeverReadsDelaysNoOne) {
    // Far more than the system buffers for the stalled stream plus the server's cap for it, in
    // lines as long as a post can make them.
    constexpr int kPosts = 2500;
    const std::string says = kLongestSays;
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream ann = OpenStream("USER=Ann", {}, 4096);  // reads its opening and then nothing
    ChunkedStream bob = OpenStream("USER=Bob");
    const std::string line = ChatLine("Bob", "says", "all", QuotesEscaped(says));
    for (int i = 0; i < kPosts; ++i) {
        const Client::Reply banner = Post(PostQuery("Bob", "says", "all", says));
        ASSERT_TRUE(banner.Eof()) << "post " << i << " was held up";
        ASSERT_EQ(NextLine(bob), line) << "post " << i;
    }
    // The stalled stream was cut off: it ends before the last line.
    const Client::Reply stalled = ann.ReadToEof(20s);
    EXPECT_NE(stalled.end, Client::End::Timeout);
    size_t lines = 0;
    for (size_t at = 0; (at = stalled.data.find(kLineEnd, at)) != std::string::npos; at += kLineEnd.size())
        ++lines;
    EXPECT_LT(lines, size_t(kPosts));
    // Its user goes after the grace, as for any gone stream.
    Post(PostQuery("Bob", "says", "all", "last"));
    EXPECT_EQ(NextLine(bob), ChatLine("Bob", "says", "all", "last"));
    EXPECT_TRUE(ComesToList({"Bob"}));
}

TEST_F(ChatRoom, ManyPostersAtOnceLoseNoLineAndKeepEachPostersOrder) {
    constexpr int kUsers = 12;
    constexpr int kPostsEach = 30;
    std::vector<ChunkedStream> streams;
    for (int u = 0; u < kUsers; ++u) {
        ASSERT_EQ(Enter("USER=U" + std::to_string(u)).data, FramesPage("U" + std::to_string(u), ""));
        streams.push_back(OpenStream("USER=U" + std::to_string(u)));
    }
    std::vector<int> answered(kUsers, 0);
    std::vector<std::thread> posters;
    for (int u = 0; u < kUsers; ++u) {
        posters.emplace_back([this, u, &answered] {
            for (int n = 1; n <= kPostsEach; ++n) {
                const Client::Reply banner =
                    Post(PostQuery("U" + std::to_string(u), "says", "all", std::to_string(n)));
                if (banner.Eof()) ++answered[size_t(u)];
            }
        });
    }
    for (auto& poster : posters) poster.join();
    for (int u = 0; u < kUsers; ++u) EXPECT_EQ(answered[size_t(u)], kPostsEach) << "U" << u;

    std::vector<std::string> firstOrder;
    for (int s = 0; s < kUsers; ++s) {
        SCOPED_TRACE("stream of U" + std::to_string(s));
        std::vector<std::string> order;
        std::map<int, int> lastSeen;
        for (int i = 0; i < kUsers * kPostsEach; ++i) {
            const std::string line = NextLine(streams[size_t(s)]);
            const auto numbers = Numbered(line);
            ASSERT_TRUE(numbers) << line;
            const auto [poster, n] = *numbers;
            EXPECT_EQ(n, lastSeen[poster] + 1) << "U" << poster << "'s lines out of order";
            lastSeen[poster] = n;
            order.push_back(line);
        }
        // Everyone sees the same conversation.
        if (s == 0)
            firstOrder = order;
        else
            EXPECT_EQ(order, firstOrder);
    }
}

// ---------------------------------------------------------------------------------------------
// A day of use: long conversations, long lines, reloads

TEST_F(ChatRoom, StreamsStayValidChunkedResponsesPastAMebibyteOfLines) {
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");
    constexpr int kPosts = 400;  // lines of 3 KB, about 1.2 MB across many chunks, many split
    for (int n = 1; n <= kPosts; ++n) {
        const std::string number = std::to_string(n);
        const std::string says = number + kLongestSays.substr(number.size());
        ASSERT_TRUE(Post(PostQuery("Ann", "says", "all", says)).Eof());
        for (ChunkedStream* stream : {&ann, &bob})
            ASSERT_EQ(NextLine(*stream), ChatLine("Ann", "says", "all", QuotesEscaped(says))) << n;
    }
    EXPECT_GT(ann.Chunks(), size_t(15));
}

TEST_F(ChatRoom, AnOverlongLineIsCutAndTheNextFollows) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    // Once it would have been 180 KB, longer than a chunk.
    Post(PostQuery("Ann", "says", "all", std::string(30000, '"')));
    const std::string ellipsis = "\xE2\x80\xA6";  // in place of what was cut, counted among the characters
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", QuotesEscaped(kLongestSays.substr(1)) + ellipsis));
    Post(PostQuery("Ann", "says", "all", "after"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "after"));
}

TEST_F(ChatRoom, AReloadTakesTheNameBackWithItsKeyOnceItsStreamHasGone) {
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    EXPECT_EQ(Enter("USER=Ann").data, kNameHeldSorry) << "no stream yet: the name is held";
    ChunkedStream first = OpenStream("USER=Ann");
    EXPECT_EQ(Enter("USER=Ann").data, kNameHeldSorry) << "the stream is open: the name is held";
    first.Close();
    // Seen to go or not yet, the stream's name stays its holder's for the grace.
    EXPECT_EQ(Enter("USER=Ann").data, kNameHeldSorry) << "the stream has gone: the name is held";
    ASSERT_EQ(EnterAgain("USER=Ann").data, FramesPage("Ann", "")) << "a reload takes the name back at once";
    ChunkedStream second = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "back"));
    EXPECT_EQ(NextLine(second), ChatLine("Ann", "says", "all", "back"));
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann"})) << "only the new Ann is present";
}

TEST_F(ChatRoom, AddressedLinesReadAsTheNamesWereTyped) {
    Enter("USER=Ann");
    Enter("USER=Zo%C3%AB+Ray");
    ChunkedStream ann = OpenStream("USER=Ann");
    // The banner's list gives the name decoded as its value, which the form sends back encoded.
    const std::string banner = Get("/banner.html").data;
    EXPECT_NE(banner.find("<option value=\"Zo\xC3\xAB Ray\">Zo\xC3\xAB Ray"), std::string::npos) << banner;
    Post(PostQuery("Ann", "asks", "Zo%C3%AB+Ray", "hi"));
    EXPECT_EQ(NextLine(ann), ChatLine("Ann", "asks", "Zo\xC3\xAB Ray", "hi"));
}

// The banner's form sends the name back as it was entered, so posting finds its user even when
// the shown name differs.
class BannerForm : public ChatRoom {
protected:
    BannerForm() : ChatRoom({}, WithForm()) {}
    static PageFiles WithForm() {
        PageFiles pages = fixture::Pages();
        pages["banner.html"] = "shown=[%USERNAME%] field=[%USERVALUE%]\n";
        return pages;
    }
};

TEST_F(BannerForm, CarriesTheNameAsEnteredBesideTheShownName) {
    struct Row {
        std::string user;   // as the browser sent it
        std::string shown;  // as the page shows it
        std::string field;  // as the form sends it back, before the browser encodes it again
    };
    const Row rows[] = {
        {"Bob+", "Bob", "Bob "},
        {"%3Cb%3EAl%3C%2Fb%3E", "Al", "&lt;b&gt;Al&lt;/b&gt;"},
        {"Zo%C3%AB+Ray", "Zo\xC3\xAB Ray", "Zo\xC3\xAB Ray"},
    };
    for (const Row& row : rows) {
        ASSERT_FALSE(IsSorry(Enter("USER=" + row.user).data)) << row.user;
        EXPECT_EQ(Post("USER=" + row.user).data, kHeader + "shown=[" + row.shown + "] field=[" + row.field + "]\n")
            << row.user;
    }
}

class ChatRoomWithHistory : public ChatRoom {
protected:
    ChatRoomWithHistory() : ChatRoom({"--history", "2"}) {}
};

TEST_F(ChatRoomWithHistory, ANewStreamGetsTheLastLinesAfterItsOpening) {
    Enter("USER=Ann");
    for (const char* says : {"one", "two", "three"}) Post(PostQuery("Ann", "says", "all", says));
    ChunkedStream stream = OpenStream("USER=Ann");
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "two"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "three"));
    Post(PostQuery("Ann", "says", "all", "four"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "four"));
}

// Every line the room posts carries its number, which the history keeps: a stream that replays a
// line and one that got it live see the same number.
TEST_F(ChatRoomWithHistory, EveryLineCarriesAnIncreasingNumberThatTheHistoryKeeps) {
    Enter("USER=Ann");
    ChunkedStream live = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "enters", "the+room", "hi"));
    for (const char* says : {"one", "two"}) Post(PostQuery("Ann", "says", "all", says));
    using Numbered = std::pair<int64_t, std::string>;
    const std::vector<Numbered> posted = {{1, ChatLine("Ann", "enters", "the room", "hi")},
                                          {2, ChatLine("Ann", "says", "all", "one")},
                                          {3, ChatLine("Ann", "says", "all", "two")}};
    for (const Numbered& line : posted) EXPECT_EQ(NextNumberedLine(live), line);
    Enter("USER=Bob");
    ChunkedStream replay = OpenStream("USER=Bob");
    EXPECT_EQ(NextNumberedLine(replay), posted[1]);
    EXPECT_EQ(NextNumberedLine(replay), posted[2]);
    Post(PostQuery("Bob", "says", "all", "three"));
    for (ChunkedStream* stream : {&live, &replay})
        EXPECT_EQ(NextNumberedLine(*stream), Numbered(4, ChatLine("Bob", "says", "all", "three")));
}

// Without --history a latecomer still sees the conversation: the last hundred lines, kept in
// memory with no state folder.
TEST_F(ChatRoom, ByDefaultANewStreamGetsTheLastHundredLines) {
    Enter("USER=Ann");
    for (int i = 1; i <= 101; ++i) Post(PostQuery("Ann", "says", "all", std::to_string(i)));
    Enter("USER=Bob");
    ChunkedStream stream = OpenStream("USER=Bob");
    for (int i = 2; i <= 101; ++i) ASSERT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", std::to_string(i)));
    Post(PostQuery("Bob", "says", "all", "new"));
    EXPECT_EQ(NextLine(stream), ChatLine("Bob", "says", "all", "new"));
}

class ChatRoomWithoutHistory : public ChatRoom {
protected:
    ChatRoomWithoutHistory() : ChatRoom(WithoutHistory({})) {}
};

TEST_F(ChatRoomWithoutHistory, ANewStreamGetsOnlyNewLines) {
    Enter("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "before"));
    ChunkedStream stream = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "after"));
    EXPECT_EQ(NextLine(stream), ChatLine("Ann", "says", "all", "after"));
}

}  // namespace
