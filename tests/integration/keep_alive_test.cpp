// Quiet streams kept alive: a stream that carries nothing for the keep-alive interval gets an
// invisible comment, inside its chunks like any line, and a stream that carries lines gets none.
#include "chat_fixture.h"

#include <thread>

namespace {

using namespace chat;

constexpr std::string_view kComment = "<!-- -->\r\n";

size_t Count(const std::string& text, std::string_view what) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

class ShortKeepAlive : public ChatRoom {
protected:
    ShortKeepAlive() : ChatRoom({"--keep-alive-ms", "200"}) {}

    // The next chat line, past any keep-alives and its number's marker before it.
    static std::string NextLinePastComments(ChunkedStream& stream) {
        std::string line = stream.ReadThrough(kLineEnd).data;
        while (line.starts_with(kComment)) line.erase(0, kComment.size());
        if (const auto marked = wire::SplitLineMark(line)) line = std::string(marked->second);
        return WithoutTime(line);
    }
};

TEST_F(ShortKeepAlive, AQuietStreamGetsCommentsAndStaysValid) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    const Client::Reply quiet = stream.ReadFor(1500ms);
    EXPECT_EQ(quiet.end, Client::End::Timeout) << "the stream stays open";
    EXPECT_FALSE(stream.Malformed()) << stream.Fault();
    // At most one a fifth of the interval late; a loaded machine may miss a few.
    EXPECT_GE(Count(quiet.data, kComment), 3u) << quiet.data;
    EXPECT_LE(Count(quiet.data, kComment), 8u) << quiet.data;
    EXPECT_EQ(quiet.data.find_first_not_of(std::string(kComment)), std::string::npos) << quiet.data;
    Post(PostQuery("Ann", "says", "all", "still+here"));
    EXPECT_EQ(NextLinePastComments(stream), ChatLine("Ann", "says", "all", "still here"));
}

class LongerKeepAlive : public ChatRoom {
protected:
    LongerKeepAlive() : ChatRoom({"--keep-alive-ms", "1500"}) {}
};

TEST_F(LongerKeepAlive, AStreamThatCarriesLinesGetsNone) {
    Enter("USER=Ann");
    ChunkedStream stream = OpenStream("USER=Ann");
    const auto end = std::chrono::steady_clock::now() + 3s;
    std::string received;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        Post(PostQuery("Ann", "says", "all", std::to_string(n)));
        received += stream.ReadThrough(kLineEnd).data;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(stream.Malformed()) << stream.Fault();
    EXPECT_EQ(Count(received, kComment), 0u);
    // Once the lines stop, the comment comes.
    EXPECT_NE(stream.ReadThrough(kComment, 5s).end, Client::End::Timeout);
}

}  // namespace
