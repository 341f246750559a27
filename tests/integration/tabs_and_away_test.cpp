// One person in several tabs, and a person away, seen from outside: each of a person's streams
// gets every line while another is open beside it; once the last has gone the person is shown
// away, in every list and by a marker for pages with a script, until a stream of theirs opens
// again; past the name grace they leave the room as before.
#include "chat_fixture.h"

namespace {

using namespace chat;
using namespace std::chrono_literals;

class TabsAndAway : public ChatRoom {
protected:
    TabsAndAway() : ChatRoom({"--name-grace-ms", "1500", "--history", "0"}) {}
};

TEST_F(TabsAndAway, APersonIsPresentWhileAnyTabIsOpenAndAwayOnlyOnceTheLastHasGone) {
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bobFirst = OpenStream("USER=Bob");
    ChunkedStream bobSecond = OpenStream("USER=Bob");
    bobFirst.Close();
    for (const char* says : {"one", "two"}) {
        Post(PostQuery("Ann", "says", "all", says));
        EXPECT_EQ(NextLine(bobSecond), ChatLine("Ann", "says", "all", says));
        EXPECT_EQ(NextLine(ann), ChatLine("Ann", "says", "all", says));
    }
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann", "Bob"})) << "Bob is here in his other tab";

    bobSecond.Close();
    const Client::Reply away = ann.ReadThrough("<!--away:Bob-->\r\n");
    EXPECT_EQ(away.end, Client::End::Data) << away.data;
    EXPECT_EQ(Get("/banner.html").data, BannerPageWithAway("", {"Ann", "Bob"}, "Bob"));

    // A reload comes back under the name, with no new entry line, and the mark goes.
    EnterAgain("USER=Bob");
    EXPECT_EQ(StatusLine(Post(PostQuery("Bob", "enters", "the+room", "")).data), "HTTP/1.1 200 OK");
    ChunkedStream bobBack = OpenStream("USER=Bob");
    const Client::Reply back = ann.ReadThrough("<!--back:Bob-->\r\n");
    EXPECT_EQ(back.end, Client::End::Data) << back.data;
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann", "Bob"}));
    Post(PostQuery("Bob", "says", "all", "back"));
    EXPECT_EQ(NextLine(ann), ChatLine("Bob", "says", "all", "back")) << "no entry line came before it";

    // Gone past the grace: away first, then the room says they left.
    bobBack.Close();
    EXPECT_EQ(ann.ReadThrough("<!--away:Bob-->\r\n").end, Client::End::Data);
    EXPECT_EQ(NextLine(ann), "<br></a>(HH:MM:SS) Bob leaves the room<br>\r\n\r\n");
    EXPECT_EQ(Get("/banner.html").data, BannerPage("", {"Ann"}));
}

}  // namespace
