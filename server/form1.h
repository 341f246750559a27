// Form1: the server itself. It owns the listener wListen, the connection slots wServer, the
// standard header and the request parser's string cursor, and it handles their events: a
// connection request takes the lowest free slot, a request is gathered, cut apart, logged in List1
// and routed by its page name, and every one-shot reply is followed by a wait that closes its
// connection once its own send has completed.
//
// Routes are coroutines. A wait suspends its route and the event loop goes on serving every other
// connection; nothing polls and nothing nests event loops. After a wait a route must not assume
// that its slot still carries its connection: compare Serial().
//
// The window (Form1Window) is only a view of the two logs; Form1 runs the same with or without it.
//
// Where Form1's members live:
//   startup.cpp          Form_Load, the help button, the page header and its status variants
//   connection_pool.cpp  wListen_ConnectionRequest: a slot for each connection, the share per address
//   request_intake.cpp   wServer_DataArrival, RunRoute and the login and not-found routes
//   trusted_proxies.cpp  the client's address named by a trusted reverse proxy
//   waits.cpp            WaitForSentAndClosed, WaitForSendComplete, wServer_SendComplete
//
// Re-entrance: a handler runs to its first co_await without interruption; at a wait, any other
// event may run, another route's whole post among them. Tasks are started and dropped: QCoro frees
// a finished frame itself, so a route must not be awaited by anyone, must take its parameters by
// value, and must catch everything at its top (RunRoute does) so that nothing a peer sends ends
// the server.
#pragma once

#include "server/client_address.h"
#include "server/limits_table.h"
#include "server/log_list.h"
#include "server/log_output.h"
#include "server/notices.h"
#include "server/page_cache.h"
#include "server/parse_request.h"
#include "server/result.h"
#include "server/socket_control/control_array.h"
#include "server/socket_control/listener.h"
#include "text/strings.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <coroutine>
#include <functional>
#include <string>
#include <vector>

struct ServerOptions {
    int32_t port = DefaultOf(Limit::Port);
    std::string address;  // the one address to listen on; empty: every interface
    bool startBrowser = true;
    std::string programFolder;  // where the page files and readme.txt are read from
    int16_t maxSlots = ControlArray::kMaxIndex;
    SocketLimits limits;
    std::string editorPath;  // what the help button opens readme.txt with; empty: Form1::kEditorPath
    // Proxies whose word on a request's client is taken (client_address.h); they have no share
    // per address of their own, and the share applies to the clients they name.
    TrustedProxies trustedProxies;
};

class Form1 : public QObject, public SocketEvents {
    // First, since the slots and the logs are built from them.
    ServerOptions options_;
    LogOutput stdout_{1};
    LogOutput stderr_{2};
    Notices notices_{stderr_};

public:
    using Route = std::function<QCoro::Task<>(int16_t Index, SocketControl& sock, HttpRequest request)>;

    static constexpr const char* kBrowserPath = "/usr/bin/xdg-open";
    static constexpr const char* kEditorPath = "/usr/bin/xdg-open";

    explicit Form1(ServerOptions options, QObject* parent = nullptr);

    // Startup: listens, builds the standard header, opens the browser on the root page. Fails,
    // saying why, when the server cannot listen.
    Result<void> Form_Load();
    // Opens readme.txt in the editor. When the editor cannot start or ends with a failure (as
    // xdg-open does when nothing on the desktop opens text files), HelpFailed hears of it with the
    // help file's path; without a listener the failure goes to standard error.
    void Command1_Click();
    std::function<void(const std::string& readmePath)> HelpFailed;

    // A page name (lower case) that a chat route answers.
    void AddRoute(std::string pageName, Route route);

    // The one-shot reply's wait: ends once this connection's send has completed and closed it, or
    // once the connection has ended otherwise.
    QCoro::Task<> WaitForSentAndClosed(int16_t index);
    // The stream's wait, which never holds up its caller: it only completes a send that the
    // system took whole. What the system could not take at once stays queued on the connection,
    // where the slow-reader limits guard it.
    void WaitForSendComplete(int16_t index);

    // `address`: the peer's, as the listener took it; asked of the system when not given.
    void wListen_ConnectionRequest(intptr_t requestID, std::string address = {});
    void wServer_DataArrival(int16_t Index, int64_t bytesTotal) override;
    void wServer_SendComplete(int16_t Index) override;

    const std::string& StdHeader() const { return StdHeader_; }
    // The header every page goes out with: the standard header with the lines that keep the page
    // out of other sites' frames, unsniffed, and its address out of other sites' logs; `extraLines`
    // (each with its line end) go in before the empty line.
    const std::string& PageHeader() const { return PageHeader_; }
    std::string PageHeaderWith(std::string_view extraLines) const;
    // The page header with another status ("403 Forbidden") in place of "200 OK".
    std::string StatusHeader(std::string_view status, std::string_view extraLines = {}) const;
    // A one-shot reply of `status` with the page header's lines and `body`.
    void SendStatusPage(SocketControl& sock, std::string_view status, std::string_view body) const {
        sock.SendData(StatusHeader(status), body);
    }
    std::string PagePath(const char* fileName) const { return options_.programFolder + "/" + fileName; }
    // A page file of the program folder; nullptr when it is missing or cannot be read.
    [[nodiscard]] SharedText ReadPage(const char* fileName) { return pageCache_.Read(PagePath(fileName)); }
    uint16_t ListeningPort() const { return wListen.ListeningPort(); }

    // One line on standard error for the operator, rate-limited.
    void Notice(std::string_view line) { notices_.Report(line); }
    // Calls `done` once every reply still queued has gone out, or after `limit` at the latest.
    void WhenRepliesDelivered(std::chrono::milliseconds limit, std::function<void()> done);

    Listener wListen;
    ControlArray wServer;
    LogList List1{"request: ", stdout_};
    LogList List2{"stream: ", stdout_};
    LogList PostLog{"post: ", stdout_};  // who posted each line: the slot and address, never the text

private:
    class SendWait;

    QCoro::Task<> RunRoute(int16_t Index, uint64_t serial, std::string routeName, HttpRequest request);
    // A send that the system took at once completes now, as its completion would; false when
    // output is still queued.
    [[nodiscard]] bool CompletedAtOnce(int16_t index, SocketControl::WaitMode mode);
    QCoro::Task<> LoginRoute(int16_t Index);
    QCoro::Task<> NotFoundRoute(int16_t Index, HttpRequest request);
    [[nodiscard]] const Route* FindRoute(const std::string& routeName) const;
    // Whether a new connection leaves the descriptor reserve untouched.
    [[nodiscard]] bool MayAccept();
    // For a request from a trusted proxy: the request and its connection become the client's,
    // under the client's share. False when that share is used up: the connection is closed.
    [[nodiscard]] bool TakeClientAddress(SocketControl& sock, HttpRequest& request);
    void ReportHelpFailed(const std::string& readmePath, const QString& why);

    PageCache pageCache_;
    size_t descriptorLimit_ = 0;
    size_t otherDescriptors_ = 0;  // held outside the pool: the logs, the listener, the toolkit
    bool waitingForDescriptors_ = false;
    std::string StdHeader_;
    std::string PageHeader_;
    Strings StrCursor;
    std::vector<std::pair<std::string, Route>> routes_;
};
