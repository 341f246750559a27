// Peers that try to knock the server over: requests that would multiply their replies, streams
// that run a low descriptor limit out, registrations that never stream, a standard output that
// nobody reads, request lines cut anywhere or followed by a flood, a half-closed reader of a large
// reply, a crowd from one address, and a shutdown while streams are open. After each, the server
// must still serve, and every reply it gives must be whole.
#include "chat_fixture.h"

#include <algorithm>
#include <thread>

namespace {

using namespace chat;

// The request that would have been multiplied: the name refers to the entry text's placeholder
// thousands of times, and the entry text is quotes that escaping makes six times longer.
std::string AmplifyingEntry() {
    std::string user;
    for (int i = 0; i < 2700; ++i) user += "%SAYS%";
    return "/frames.html?USER=" + user + "&SAYS=" + std::string(16000, '"');
}

TEST_F(ChatRoom, RepliesStayBoundedWhateverTheRequestRefersTo) {
    // A name that is too long is refused before anything is filled.
    const Client::Reply entry = Get(AmplifyingEntry());
    EXPECT_EQ(entry.data, kSorryPage);
    // A banner for a name no one may hold answers with the refusal alone.
    std::string user;
    for (int i = 0; i < 2200; ++i) user += "%CHATTERS%";
    EXPECT_EQ(PostWithout("USER=" + user + "&SAYS=x").data, kNotInRoomReply);
    // Placeholders that a fill brings in are never filled again, even in the name of someone present.
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(IsSorry(Enter("USER=person" + std::to_string(i)).data));
    user.resize(6 * std::string_view("%CHATTERS%").size());  // as long as a name may be
    ASSERT_FALSE(IsSorry(Enter("USER=" + user).data));
    const Client::Reply banner = Post("USER=" + user);
    EXPECT_TRUE(banner.Eof());
    EXPECT_LT(banner.data.size(), size_t(64 * 1024)) << "the reply is the template, the list and the name";
    EXPECT_NE(banner.data.find("%CHATTERS%%CHATTERS%"), std::string::npos);
}

class UnstreamedUsers : public ChatRoom {
protected:
    UnstreamedUsers() : ChatRoom({"--enter-deadline-ms", "300"}) {}
};

TEST_F(UnstreamedUsers, AreRemovedAfterTheDeadlineAndStreamingOnesStay) {
    Enter("USER=Ann");
    Enter("USER=Idle");
    ChunkedStream ann = OpenStream("USER=Ann");
    EXPECT_EQ(Enter("USER=Idle").data, kNameHeldSorry);
    EXPECT_TRUE(Eventually([&] { return Get("/banner.html").data == BannerPage("", {"Ann"}); }))
        << "Idle never opened a stream";
    EXPECT_EQ(Enter("USER=Idle").data, FramesPage("Idle", "")) << "the name is free again";
    Post(PostQuery("Ann", "says", "all", "still"));
    EXPECT_EQ(NextLine(ann), ChatLine("Ann", "says", "all", "still"));
}

// A room that is full lets go of those whose streams have gone past the name grace, even when
// nobody has posted since.
class SmallRoom : public ChatRoom {
protected:
    SmallRoom() : ChatRoom({"--max-users", "3", "--name-grace-ms", "300"}) {}
};

TEST_F(SmallRoom, AFullRoomMakesWayForNewcomersOnlyFromGoneStreams) {
    for (const char* name : {"Ann", "Bob", "Cy"}) ASSERT_FALSE(IsSorry(Enter(std::string("USER=") + name).data));
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");
    ChunkedStream cy = OpenStream("USER=Cy");
    EXPECT_EQ(Enter("USER=Dee").data, LaterSorry("503 Service Unavailable", 1)) << "everyone is here";
    bob.Close();
    cy.Close();
    // Each place is freed once the server has seen its stream go and the grace has passed: the
    // two closes may be seen apart (on two loops, say), so Dee may take the first before the
    // second is free for Eve.
    ASSERT_TRUE(Eventually([&] { return Enter("USER=Dee").data == FramesPage("Dee", ""); }));
    EXPECT_TRUE(Eventually([&] { return Enter("USER=Eve").data == FramesPage("Eve", ""); }))
        << "both gone slots were freed";
    EXPECT_EQ(Enter("USER=Fay").data, LaterSorry("503 Service Unavailable", 1));
    Post(PostQuery("Ann", "says", "all", "still+here"));
    EXPECT_EQ(NextLine(ann), ChatLine("Ann", "says", "all", "still here"));
}

// Under UBSan the sanitizer's own pipe() fails once descriptors run out and it then reports a
// false "invalid vptr", so this runs in the normal build only.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizer runtime fails at descriptor exhaustion"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

class LowDescriptorLimit : public ChatRoom {
protected:
    LowDescriptorLimit() : ChatRoom({"--max-per-address", "0"}) { server.SetDescriptorLimit(256); }
};

TEST_F(LowDescriptorLimit, StreamsOpenedAndClosedLeaveTheServerServing) {
    SKIP_UNDER_SANITIZERS();
    constexpr int kStreams = 600;  // far more than the limit allows at once
    ASSERT_EQ(Enter("USER=Ann").data, FramesPage("Ann", ""));
    std::vector<Client> streams(kStreams);
    for (auto& stream : streams) {
        ASSERT_TRUE(stream.Connect(Port()));
        ASSERT_TRUE(stream.Send(fixture::Get("/body.html?USER=Ann", KeyHeader("Ann"))));
    }
    // Meanwhile logins still get through: the pool keeps a reserve and ends older streams.
    ExpectServesLogin();
    for (auto& stream : streams) stream.Close();
    for (int i = 0; i < 5; ++i) ExpectServesLogin();
    ChunkedStream last = OpenStream("USER=Ann");
    Post(PostQuery("Ann", "says", "all", "alive"));
    EXPECT_EQ(NextLine(last), ChatLine("Ann", "says", "all", "alive"));
}

TEST_F(ChatRoom, AStreamWhosePeerHasGoneGivesUpItsDescriptorAtOnce) {
    const int before = server.OpenDescriptors();
    ASSERT_GT(before, 0);
    std::vector<ChunkedStream> streams;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Enter("USER=u" + std::to_string(i)).data, FramesPage("u" + std::to_string(i), ""));
        streams.push_back(OpenStream("USER=u" + std::to_string(i)));
    }
    EXPECT_GE(server.OpenDescriptors(), before + 45);  // a few of its own come and go meanwhile
    for (auto& stream : streams) stream.Close();
    // No post comes: the server notices each peer's end by itself.
    EXPECT_TRUE(Eventually([&] { return server.OpenDescriptors() <= before + 2; }))
        << server.OpenDescriptors() << " descriptors, " << before << " before";
    EXPECT_NE(Get("/banner.html").data.find("u0"), std::string::npos) << "the name is still held for the grace";
}

class UnreadStdout : public ChatRoom {
protected:
    UnreadStdout() { server.LeaveStdoutUnread(); }
};

TEST_F(UnreadStdout, DoesNotStopTheServer) {
    // Each request writes a log line; far more than a pipe holds.
    const std::string longPage = "/" + std::string(180, 'p') + ".html";
    for (int i = 0; i < 2000; ++i) {
        const Client::Reply reply = Get(longPage);
        ASSERT_EQ(reply.data, fixture::kNotFound) << "request " << i;
    }
    ExpectServesLogin();
}

TEST_F(ChatRoom, ARequestLineCutAnywhereIsServed) {
    const std::string request = fixture::Get("/login.html");
    for (size_t cut = 1; cut < request.size(); ++cut) {
        Client client;
        ASSERT_TRUE(client.Connect(Port()));
        ASSERT_TRUE(client.Send(request.substr(0, cut)));
        std::this_thread::sleep_for(5ms);  // so the server sees the first part on its own
        ASSERT_TRUE(client.Send(request.substr(cut)));
        const Client::Reply reply = client.ReadToEof();
        EXPECT_EQ(reply.data, kHeader + fixture::kLogin) << "cut after " << cut << " bytes";
    }
}

TEST_F(ChatRoom, ALineFollowedByAFloodInOneWriteIsServed) {
    const std::string flood = fixture::Get("/login.html") + std::string(40 * 1024, 'b');
    const Client::Reply reply = Request(flood);
    EXPECT_EQ(reply.data, kHeader + fixture::kLogin);
    // Without a line end within the limit, the text cannot be a request.
    EXPECT_EQ(Request("GET /login.html " + std::string(40 * 1024, 'b')).data, fixture::kNotFound);
}

TEST_F(ChatRoom, AHalfClosedReaderGetsAWholeLargeReplyWhileOthersTakeItsSlot) {
    for (int i = 0; i < 3000; ++i)
        ASSERT_FALSE(IsSorry(Enter("USER=" + std::to_string(i) + std::string(60, 'n')).data));
    const std::string expected = Get("/banner.html").data;
    ASSERT_GT(expected.size(), size_t(200 * 1024));

    Client reader;
    ASSERT_TRUE(reader.Connect(Port(), {}, 4096));
    ASSERT_TRUE(reader.Send(fixture::Get("/banner.html")));
    reader.ShutdownWrite();
    // Its request is the second for the banner, and its slot ("request: N") is in that log line.
    std::string readerSlot;
    ASSERT_TRUE(Eventually([&] {
        int banners = 0;
        for (const std::string& line : server.StdoutLines()) {
            if (!line.ends_with(" banner.html")) continue;
            ++banners;
            readerSlot = line.substr(0, line.find(" - "));
        }
        return banners == 2;
    }));
    // Once the server has seen the reader's end, new connections take the lowest free slot, which
    // is the half-closed reader's.
    const std::string takenOver = readerSlot + " - 127.0.0.1 login.html";
    ASSERT_TRUE(Eventually([&] {
        ExpectServesLogin();
        const std::vector<std::string> lines = server.StdoutLines();
        return std::find(lines.begin(), lines.end(), takenOver) != lines.end();
    })) << "no request took the half-closed reader's slot";
    for (int i = 0; i < 20; ++i) ExpectServesLogin();
    const Client::Reply reply = reader.ReadToEof(20s);
    EXPECT_TRUE(reply.Eof());
    EXPECT_EQ(reply.data.size(), expected.size());
    EXPECT_TRUE(reply.data == expected);
}

class SharePerAddress : public ChatRoom {
protected:
    SharePerAddress() : ChatRoom({"--max-per-address", "4"}) {}
};

TEST_F(SharePerAddress, OneAddressCannotTakeEveryConnection) {
    std::vector<ChunkedStream> held;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "S" + std::to_string(i);
        ASSERT_FALSE(IsSorry(Enter("USER=" + name, kSecond).data));
        held.push_back(OpenStream("USER=" + name));
    }
    Client oneTooMany;
    ASSERT_TRUE(oneTooMany.Connect(Port()));
    oneTooMany.Send(fixture::Get("/login.html"));
    const Client::Reply refused = oneTooMany.ReadToEof();
    EXPECT_EQ(refused.data, "") << "streams that are being served do not give way";
    EXPECT_NE(refused.end, Client::End::Timeout);
    EXPECT_EQ(Get("/login.html", kSecond).data, kHeader + fixture::kLogin) << "another address is served";
    EXPECT_TRUE(server.WaitForStderrLines(
        [](const std::string& line) { return line.find("127.0.0.1 holds 4 connections") != std::string::npos; }, 1));
}

class TracedSharePerAddress : public ChatRoom {
protected:
    TracedSharePerAddress() : ChatRoom({"--max-per-address", "4", "--trace"}) {}
};

TEST_F(TracedSharePerAddress, IdleConnectionsGiveWayToARealRequestOldestFirst) {
    std::vector<Client> idle(4);
    for (auto& client : idle) {
        ASSERT_TRUE(client.Connect(Port()));
        // Taken one after the other, also when several loops take turns at accepting: the trace
        // says when the server has taken each.
        const size_t taken = size_t(&client - idle.data()) + 1;
        ASSERT_TRUE(server.WaitForStderrLines(
            [](const std::string& line) { return line.find("accepted a connection from 127.0.0.1") != std::string::npos; },
            taken));
    }
    EXPECT_EQ(Get("/login.html", kSecond).data, kHeader + fixture::kLogin);
    EXPECT_EQ(Get("/login.html").data, kHeader + fixture::kLogin) << "one of the idle four made room";
    const Client::Reply oldest = idle.front().ReadToEof(std::chrono::seconds(5));
    EXPECT_EQ(oldest.data, "");
    EXPECT_NE(oldest.end, Client::End::Timeout) << "the oldest idle connection was the one closed";
    EXPECT_TRUE(idle.back().Send(fixture::Get("/login.html")));
    EXPECT_EQ(idle.back().ReadToEof().data, kHeader + fixture::kLogin) << "the newest idle one is still served";
}

TEST_F(ChatRoom, SigtermEndsEveryStreamAsACompleteResponse) {
    Enter("USER=Ann");
    Enter("USER=Bob");
    ChunkedStream ann = OpenStream("USER=Ann");
    ChunkedStream bob = OpenStream("USER=Bob");
    Post(PostQuery("Ann", "says", "all", "bye"));
    EXPECT_EQ(server.Stop(), 0);
    for (ChunkedStream* stream : {&ann, &bob}) {
        EXPECT_EQ(NextLine(*stream), ChatLine("Ann", "says", "all", "bye"));
        const Client::Reply rest = stream->ReadToEof();
        EXPECT_TRUE(stream->Terminated()) << stream->Fault();
        EXPECT_EQ(rest.end, Client::End::Eof);
    }
    const auto lines = server.StderrLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "framechat: shutting down; 2 streams ended"), lines.end());
}

}  // namespace
