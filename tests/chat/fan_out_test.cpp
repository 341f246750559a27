// The fan-out's order when one turn of the event loop brings several requests. A post's line goes
// into the history at once but into the open streams only at the turn's end; a stream opened in
// the turn replays the history, and a stream ended in the turn is written to just before it ends.
// Whatever the order of the turn's requests, every stream must get every line once, in the
// history's order. A person holds a few streams at once (tabs); Dee holds as many as she may, so
// her stream opened in the turn ends her oldest. The requests are written into their connections before the loop runs, so they
// arrive in one batch of socket events: tests over real sockets cannot arrange that.
#include "server_fixture.h"
#include "stream_wire.h"

#include "chat/chat_room.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What one request of the turn does.
enum class Step { AnnPosts, BobPosts, CidOpens, DeeReloads };

struct Turn {
    const char* name;
    std::vector<Step> steps;  // in the order their requests are written
};

// A failure names the turn.
void PrintTo(const Turn& turn, std::ostream* out) { *out << turn.name; }

const Turn kTurns[] = {
    {"NewStreamAfterBothPosts", {Step::AnnPosts, Step::BobPosts, Step::CidOpens, Step::DeeReloads}},
    {"NewStreamBetweenThePosts", {Step::AnnPosts, Step::CidOpens, Step::BobPosts, Step::DeeReloads}},
    {"ReloadBetweenThePosts", {Step::AnnPosts, Step::DeeReloads, Step::BobPosts, Step::CidOpens}},
    {"StreamsBeforeThePosts", {Step::CidOpens, Step::DeeReloads, Step::AnnPosts, Step::BobPosts}},
};

// The chat lines a stream carried, whole and in order; presence markers and framing left out.
std::vector<std::string> ChatLines(const std::string& stream) {
    constexpr std::string_view kStart = "<br></a>(";
    constexpr std::string_view kEnd = "<br>\r\n";
    std::vector<std::string> lines;
    for (size_t at = stream.find(kStart); at != std::string::npos; at = stream.find(kStart, at)) {
        const size_t end = stream.find(kEnd, at);
        if (end == std::string::npos) break;
        lines.push_back(stream.substr(at, end + kEnd.size() - at));
        at = end;
    }
    return lines;
}

// The room behind a server fed loopback connections; each person is a browser of their own.
class FanOutTest : public ServerFixture, public testing::WithParamInterface<Turn> {
protected:
    FanOutTest() : ServerFixture(RoomServer()) {}

    static ServerOptions RoomServer() {
        ServerOptions options = Options();
        options.address = "127.0.0.1";
        options.programFolder = FRAMECHAT_PAGES;
        return options;
    }
    static ChatOptions Room() {
        ChatOptions options;
        options.history = 10;  // a stream opened in the turn replays the turn's lines
        options.postRate = 0;
        return options;
    }

    void SetUp() override {
        const Result<void> loaded = form.Form_Load();
        ASSERT_TRUE(loaded) << loaded.Error();
    }

    // A request of the room's own pages from `name`'s browser, with its key once it has one.
    std::string Get(const std::string& path, const std::string& name) {
        return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(form.ListeningPort()) +
               "\r\nSec-Fetch-Site: same-origin\r\n" + cookies_[name] + "\r\n";
    }
    std::string PostRequest(const std::string& name, const std::string& says) {
        return Get("banner.html?USER=" + name + "&SAYS=" + says + "&ACTION=says&WHOTO=all", name);
    }
    std::string StreamRequest(const std::string& name) { return Get("body.html?USER=" + name, name); }

    // Writes the request on a connection of its own, without letting the loop run.
    int Send(const std::string& request) {
        const int peer = Connect();
        EXPECT_EQ(::send(peer, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        return peer;
    }

    // Reads `peer` until the server has closed it (a one-shot reply, or a stream that ended).
    static std::string ReadToEnd(int peer, std::string got = {}) {
        bool eof = false;
        EXPECT_TRUE(Eventually([&] {
            got += Drain(peer, eof);
            return eof;
        })) << "the server never closed the connection";
        return got;
    }

    // Enters as the frameset does and keeps the key its reply sets.
    void Enter(const std::string& name) {
        const std::string reply = ReadToEnd(Send(Get("frames.html?USER=" + name, name)));
        constexpr std::string_view kSetCookie = "Set-Cookie: ";
        const size_t at = reply.find(kSetCookie);
        ASSERT_NE(at, std::string::npos) << reply.substr(0, 300);
        const size_t value = at + kSetCookie.size();
        cookies_[name] = "Cookie: " + reply.substr(value, reply.find(';', value) - value) + "\r\n";
    }

    // Opens `name`'s stream and waits until it carries `lines` chat lines.
    int OpenStream(const std::string& name, size_t lines, std::string& got) {
        const int peer = Send(StreamRequest(name));
        bool eof = false;
        EXPECT_TRUE(Eventually([&] {
            got += Drain(peer, eof);
            return ChatLines(got).size() >= lines && got.find(wire::kOpeningStyle) != std::string::npos;
        })) << name << "'s stream did not open";
        return peer;
    }

    std::map<std::string, std::string> cookies_;
    ChatRoom room{form, Room()};
};

TEST_P(FanOutTest, EveryStreamGetsEveryLineOnceInTheHistorysOrder) {
    for (const char* name : {"Ann", "Bob", "Cid", "Dee", "Eve"}) ASSERT_NO_FATAL_FAILURE(Enter(name));
    std::string ann;
    std::string deeBefore;
    const int annPeer = OpenStream("Ann", 0, ann);
    const int deeBeforePeer = OpenStream("Dee", 0, deeBefore);
    std::vector<std::string> deeTabs(ChatUser::kMaxStreams - 1);
    std::vector<int> deeTabPeers;
    for (std::string& tab : deeTabs) deeTabPeers.push_back(OpenStream("Dee", 0, tab));

    // One turn: every connection is handed over and written before the loop runs.
    std::vector<int> turnPeers;
    std::vector<std::string> posted;
    size_t postedBeforeReload = 0;
    for (const Step step : GetParam().steps) {
        switch (step) {
        case Step::AnnPosts:
            posted.push_back("from-Ann");
            turnPeers.push_back(Send(PostRequest("Ann", posted.back())));
            break;
        case Step::BobPosts:
            posted.push_back("from-Bob");
            turnPeers.push_back(Send(PostRequest("Bob", posted.back())));
            break;
        case Step::CidOpens:
            turnPeers.push_back(Send(StreamRequest("Cid")));
            break;
        case Step::DeeReloads:
            postedBeforeReload = posted.size();
            turnPeers.push_back(Send(StreamRequest("Dee")));
            break;
        }
    }
    const auto stepAt = [&](Step step) {
        const auto& steps = GetParam().steps;
        return turnPeers[size_t(std::find(steps.begin(), steps.end(), step) - steps.begin())];
    };
    for (const Step poster : {Step::AnnPosts, Step::BobPosts}) ReadToEnd(stepAt(poster));

    // The history as a stream opened later replays it: the turn's lines in the order posted.
    std::string eve;
    OpenStream("Eve", posted.size(), eve);
    const std::vector<std::string> history = ChatLines(eve);
    ASSERT_EQ(history.size(), posted.size()) << eve;
    for (size_t i = 0; i < posted.size(); ++i)
        ASSERT_NE(history[i].find(" : " + posted[i] + "<br>"), std::string::npos) << history[i];

    bool eof = false;
    ann += Drain(annPeer, eof);
    std::string cid = Drain(stepAt(Step::CidOpens), eof);
    std::string deeAfter = Drain(stepAt(Step::DeeReloads), eof);
    deeBefore = ReadToEnd(deeBeforePeer, deeBefore);
    const std::vector<std::string> beforeReload(history.begin(), history.begin() + long(postedBeforeReload));
    const struct {
        const char* stream;
        const std::string& got;
        const std::vector<std::string>& lines;
    } kStreams[] = {
        {"Ann's stream, open before the turn", ann, history},
        {"Cid's stream, opened in the turn", cid, history},
        {"Dee's new stream, opened in the turn", deeAfter, history},
        {"Dee's old stream, ended in the turn", deeBefore, beforeReload},
    };
    for (const auto& stream : kStreams) EXPECT_EQ(ChatLines(stream.got), stream.lines) << stream.stream;
    for (size_t i = 0; i < deeTabs.size(); ++i)
        EXPECT_EQ(ChatLines(deeTabs[i] + Drain(deeTabPeers[i], eof)), history) << "Dee's tab " << i << ", open throughout";
}

INSTANTIATE_TEST_SUITE_P(OneTurn, FanOutTest, testing::ValuesIn(kTurns),
                         [](const testing::TestParamInfo<Turn>& info) { return std::string(info.param.name); });

}  // namespace
