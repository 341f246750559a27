// Private lines seen from outside: a whisper reaches the streams of its poster and its addressee
// and no one else's, and the history of their own new streams and pages alone, before and after a restart;
// a whisper to everyone or to no one present is refused, saying why, and posts nothing.
#include "chat_fixture.h"

#include <filesystem>

namespace {

using namespace chat;

// A whisper as its two parties' streams get it, its time masked.
std::string Whisper(const std::string& from, const std::string& to, const std::string& says) {
    return "<br></a><span class=\"private\" style=\"color:#d2b6ff\">(HH:MM:SS) " + from + " privately whispers " + to +
           " : " + says + "</span><br>\r\n\r\n";
}

class Whispers : public ChatRoom {
protected:
    explicit Whispers(std::vector<std::string> args = {"--history", "10"}) : ChatRoom(std::move(args), Pages()) {}

    static PageFiles Pages() {
        PageFiles pages = fixture::Pages();
        pages.insert({"history.html", "%LINES%"});
        return pages;
    }

    // The next line with the time of a whisper masked as well.
    static std::string NextAnyLine(ChunkedStream& stream) {
        std::string line = WithoutMarkers(stream.ReadThrough(kLineEnd).data);
        const size_t open = line.find("\">(");
        if (line.starts_with("<br></a><span") && open != std::string::npos) line.replace(open + 3, 8, kTimeMark);
        return WithoutTime(line);
    }
};

TEST_F(Whispers, AWhisperReachesItsTwoPartiesAloneAndOnlyTheirOwnHistory) {
    for (const char* name : {"Ann", "Bob", "Cy"}) Enter(std::string("USER=") + name);
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");
    ChunkedStream cy = OpenStream("USER=Cy");
    Post(PostQuery("Ann", "says", "all", "hello"));
    EXPECT_EQ(StatusLine(Post(PostQuery("Ann", "whispers", "Bob", "just+for+you")).data), "HTTP/1.1 200 OK");
    Post(PostQuery("Bob", "whispers", "Ann", "thanks"));
    Post(PostQuery("Cy", "says", "all", "bye"));
    const std::vector<std::string> theirs = {ChatLine("Ann", "says", "all", "hello"), Whisper("Ann", "Bob", "just for you"),
                                            Whisper("Bob", "Ann", "thanks"), ChatLine("Cy", "says", "all", "bye")};
    const std::vector<std::string> others = {theirs[0], theirs[3]};
    const auto lines = [](ChunkedStream& stream, size_t count) {
        std::vector<std::string> got;
        for (size_t i = 0; i < count; ++i) got.push_back(NextAnyLine(stream));
        return got;
    };
    EXPECT_EQ(lines(ann, 4), theirs);
    EXPECT_EQ(lines(bob, 4), theirs);
    EXPECT_EQ(lines(cy, 2), others);
    // A new stream replays the history: the whispers to and from its person, and no one else's.
    ChunkedStream bobAgain = OpenStream("USER=Bob");
    EXPECT_EQ(lines(bobAgain, 4), theirs);
    ChunkedStream cyAgain = OpenStream("USER=Cy");
    EXPECT_EQ(lines(cyAgain, 2), others);
    Post(PostQuery("Cy", "says", "all", "last"));
    EXPECT_EQ(NextAnyLine(cyAgain), ChatLine("Cy", "says", "all", "last")) << "nothing else came between";
    // The history page likewise: the whisper is on its parties' pages alone.
    for (const char* reader : {"Cy", "Bob"}) {
        const std::string history = Get(std::string("/history.html?USER=") + reader, {}, KeyHeader(reader)).data;
        EXPECT_NE(history.find("hello"), std::string::npos) << history;
        EXPECT_EQ(history.find("just for you") != std::string::npos, reader == std::string("Bob")) << reader;
    }
}

TEST_F(Whispers, AWhisperToEveryoneOrToNoOnePresentIsRefusedWithItsReason) {
    Enter("USER=Ann");
    ChunkedStream ann = OpenStream("USER=Ann");
    struct Row {
        std::string whoTo;
        std::string why;
    };
    for (const Row& row : {Row{"all", "A whisper goes to one person: pick someone in the list."},
                           Row{"", "A whisper goes to one person: pick someone in the list."},
                           Row{"Zo%C3%AB", "Zoë is not in the room, so the whisper was not sent."}}) {
        SCOPED_TRACE(row.whoTo);
        const Client::Reply page = Post(PostQuery("Ann", "whispers", row.whoTo, "psst"));
        EXPECT_EQ(StatusLine(page.data), "HTTP/1.1 422 Unprocessable Content");
        EXPECT_NE(page.data.find("banner name=[Ann]"), std::string::npos) << "without a script: the banner";
        const Client::Reply status = Post(PostQuery("Ann", "whispers", row.whoTo, "psst") + "&REPLY=status");
        EXPECT_EQ(status.data, fixture::StatusHeader("422 Unprocessable Content") + row.why);
    }
    Post(PostQuery("Ann", "says", "all", "after"));
    EXPECT_EQ(NextAnyLine(ann), ChatLine("Ann", "says", "all", "after")) << "no whisper went out";
}

class StoredWhispers : public Whispers {
protected:
    StoredWhispers() : Whispers({"--history", "10", "--state-dir", StateDir()}) {}
    ~StoredWhispers() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static std::string StateDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "framechat-whispers-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return "/nonexistent";
        dir_ = pattern;
        return pattern;
    }
    static inline std::string dir_;
};

TEST_F(StoredWhispers, AfterARestartOnlyItsPartiesStreamsReplayAWhisper) {
    for (const char* name : {"Ann", "Bob", "Cy"}) Enter(std::string("USER=") + name);
    ChunkedStream ann = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "hello"));
    Post(PostQuery("Ann", "whispers", "Bob", "stored+secret"));
    EXPECT_EQ(NextAnyLine(ann), ChatLine("Ann", "says", "all", "hello"));
    EXPECT_EQ(NextAnyLine(ann), Whisper("Ann", "Bob", "stored secret"));
    ann.Close();
    ASSERT_EQ(server.Stop(), 0);
    std::string error;
    ASSERT_TRUE(server.Restart(error)) << error;
    // Each comes back under their key and gets the history.
    for (const char* name : {"Bob", "Cy"}) EnterAgain(std::string("USER=") + name);
    ChunkedStream bob = OpenStream("USER=Bob");
    EXPECT_EQ(NextAnyLine(bob), ChatLine("Ann", "says", "all", "hello"));
    EXPECT_EQ(NextAnyLine(bob), Whisper("Ann", "Bob", "stored secret"));
    ChunkedStream cy = OpenStream("USER=Cy");
    EXPECT_EQ(NextAnyLine(cy), ChatLine("Ann", "says", "all", "hello"));
    Post(PostQuery("Cy", "says", "all", "next"));
    EXPECT_EQ(NextAnyLine(cy), ChatLine("Cy", "says", "all", "next"));
}

}  // namespace
