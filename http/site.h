// Site: the server as a room on it sees it. A room (the chat room, the host's view) adds its
// routes, builds its pages on the server's headers and page files, writes the server's logs and
// notices, and opens its streams on the server's connections; it knows nothing else of the server
// (Form1 is one), nor of sockets.
#pragma once

#include "base/line_log.h"
#include "http/reply.h"
#include "http/route_table.h"
#include "http/stream_set.h"
#include "http/turn_commit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ControlArray;

class Site {
public:
    using Route = RouteTable::Route;
    // The logs a room writes to: the streams opened, who posted (never what), what the host did.
    enum class Log { Streams, Posts, Host };

    // A page name (lower case) that the room answers. A name that is not lower case, or that has a
    // route already, throws std::invalid_argument (route_table.h).
    virtual void AddRoute(std::string pageName, Route route) = 0;

    // The header every page goes out with (the standard header with the lines that keep the page
    // out of other sites' frames, unsniffed, and its address out of other sites' logs).
    virtual const std::string& PageHeader() const = 0;
    // The same with `extraLines` (each with its line end) before the empty line.
    virtual std::string PageHeaderWith(std::string_view extraLines) const = 0;
    // The page header with another status ("403 Forbidden") in place of "200 OK".
    virtual std::string StatusHeader(std::string_view status, std::string_view extraLines = {}) const = 0;
    // A one-shot reply of `status` with the page header's lines and `body`.
    Reply StatusPage(std::string_view status, std::string_view body) const {
        return Reply::Page(StatusHeader(status), std::string(body));
    }
    // A page file of the program folder, and its path; nullptr when it is missing or unreadable.
    virtual std::string PagePath(const char* fileName) const = 0;
    [[nodiscard]] virtual SharedText ReadPage(const char* fileName) = 0;

    // The port listened on, and the root pages at which people on the network reach it, in the
    // order to offer them; `loopback` keeps this machine's own addresses in.
    virtual uint16_t ListeningPort() const = 0;
    virtual std::vector<std::string> RootAddresses(bool loopback) const = 0;

    // One line on standard error for the operator, rate-limited.
    virtual void Notice(std::string_view line) = 0;
    virtual LineLog& LogOf(Log log) = 0;
    // A sentence the login page shows above its form, or empty; nullptr for none.
    virtual void SetLoginNotice(std::function<std::string()> notice) = 0;

    // Runs `work` at the end of this turn of the event loop, after its batch of socket events.
    virtual void AtEndOfTurn(std::function<void()> work) = 0;
    // The connections a room's streams (http/streams.h) are opened on.
    virtual ControlArray& Connections() = 0;
    // A set of streams for a room, on the server's connections (stream_set.h); the room's thread
    // uses it alone.
    virtual std::unique_ptr<StreamSet> MakeStreams(StreamSet::Options options) = 0;
    // Whether other work waits for the loop: requests and other socket events not handled yet,
    // connections not accepted yet. A fan-out lets it go first.
    virtual bool WorkWaiting() const = 0;
    // The room's store commits once a turn, and the turn's replies wait for it (turn_commit.h).
    virtual TurnCommit& StoreCommit() = 0;

protected:
    ~Site() = default;
};
