// What RunRoute does with a route's reply: a one-shot reply goes out whole and its connection is
// closed; a stream's connection is handed, open, to the stream's keeper, which opens it; the
// replies of a turn that queued a change for the store go out only after the turn's one commit;
// a route that throws costs only its own connection. The server's own routes are registered like
// any other, so a chat route cannot take their names.
#include "server_fixture.h"

#include "http/streams.h"

#include <stdexcept>
#include <sys/socket.h>

namespace {

class RunRouteTest : public ServerFixture {
protected:
    // Sends `request` on a new connection; returns the test's end of it.
    int Request(std::string_view request) {
        const int peer = Connect();
        EXPECT_EQ(::send(peer, request.data(), request.size(), 0), ssize_t(request.size()));
        return peer;
    }

    // What the server sends on `peer` until it closes the connection, or until the wait gives up
    // (`closed` says which).
    static std::string ReadToClose(int peer, bool& closed) {
        std::string got;
        closed = false;
        (void)Eventually([&] {
            got += Drain(peer, closed);
            return closed;
        });
        return got;
    }
};

TEST_F(RunRouteTest, AOneShotReplyGoesOutWholeAndItsConnectionCloses) {
    SlotRef routed;
    form.AddRoute("page.html", [&](SlotRef slot, const HttpRequest&) {
        routed = slot;
        return Reply::Page("HEAD\r\n\r\n", std::string(300 * 1024, 'x'));
    });
    const int peer = Request("GET /Page.html HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string got = ReadToClose(peer, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "HEAD\r\n\r\n" + std::string(300 * 1024, 'x'));
    ASSERT_FALSE(routed.Empty());
    EXPECT_FALSE(routed.Live(form.wServer));
}

TEST_F(RunRouteTest, AStreamsKeeperHasTheConnectionOpenAndOpensItsStream) {
    SlotRef routed;
    SlotRef kept;
    Streams streams(form.wServer, {});
    form.AddRoute("stream.html", [&](SlotRef slot, const HttpRequest&) {
        routed = slot;
        return Reply::Stream([&](SlotRef connection) {
            kept = connection;
            streams.Open(connection, {"OPEN\r\n", std::make_shared<const std::string>("first"), 0}, {});
        });
    });
    const int peer = Request("GET /stream.html HTTP/1.1\r\n\r\n");
    std::string got;
    bool closed = false;
    ASSERT_TRUE(Eventually([&] {
        got += Drain(peer, closed);
        return got.size() >= 11 || closed;
    }));
    EXPECT_EQ(got, "OPEN\r\nfirst");
    EXPECT_EQ(kept, routed);
    streams.Publish(std::make_shared<const std::string>("more"));
    ASSERT_TRUE(Eventually([&] {
        got += Drain(peer, closed);
        return got.ends_with("more") || closed;
    }));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(routed.Live(form.wServer));
}

// Both requests are written before the loop runs, so they arrive in one batch: one turn.
TEST_F(RunRouteTest, TheRepliesOfATurnThatChangedTheStoreGoOutAfterItsOneCommit) {
    form.AddRoute("store.html", [&](SlotRef, const HttpRequest&) {
        form.StoreCommit().Queued();
        return Reply::Page("stored");
    });
    form.AddRoute("page.html", [](SlotRef, const HttpRequest&) { return Reply::Page("plain"); });
    int commits = 0;
    std::string sentBeforeCommit;
    std::vector<int> storing;
    form.StoreCommit().SetCommit([&] {
        ++commits;
        bool closed = false;
        for (int peer : storing) sentBeforeCommit += Drain(peer, closed);
    });
    constexpr std::string_view kStoring = "GET /store.html HTTP/1.1\r\n\r\n";
    storing = {Request(kStoring), Request(kStoring)};
    bool closed = false;
    for (int peer : storing) {
        EXPECT_EQ(ReadToClose(peer, closed), "stored");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(sentBeforeCommit, "");

    // A turn that changed nothing answers without a commit; the next one that does commits again.
    EXPECT_EQ(ReadToClose(Request("GET /page.html HTTP/1.1\r\n\r\n"), closed), "plain");
    EXPECT_EQ(commits, 1);
    storing = {Request(kStoring)};
    EXPECT_EQ(ReadToClose(storing[0], closed), "stored");
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(sentBeforeCommit, "");
}

TEST_F(RunRouteTest, ARouteThatThrowsClosesOnlyItsOwnConnection) {
    form.AddRoute("fails.html", [](SlotRef, const HttpRequest&) -> ::Reply { throw std::runtime_error("broken"); });
    form.AddRoute("page.html", [](SlotRef, const HttpRequest&) { return Reply::Page("fine"); });
    const int failing = Request("GET /fails.html HTTP/1.1\r\n\r\n");
    const int served = Request("GET /page.html HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(ReadToClose(failing, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(ReadToClose(served, closed), "fine");
    EXPECT_TRUE(closed);
}

TEST_F(RunRouteTest, TheServersOwnRoutesAreInTheTableAChatRouteCannotTakeTheirNames) {
    const RouteTable::Route route = [](SlotRef, const HttpRequest&) { return Reply::Page("mine"); };
    EXPECT_THROW(form.AddRoute("login.html", route), std::invalid_argument);
    EXPECT_THROW(form.AddRoute("Other.html", route), std::invalid_argument);
}

}  // namespace
