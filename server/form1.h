// Form1: the server itself. It owns the listener wListen, the connection slots wServer, the
// standard header, the request parser's string cursor and the route table, and it handles their
// events: a connection request takes the lowest free slot, a request is gathered, cut apart,
// logged in List1 and answered by the route its page name finds (route_table.h); RunRoute puts
// the route's reply on the connection and, for a one-shot reply, closes it once its own send has
// completed.
//
// A connection is named by its SlotRef (slot_ref.h), never by its slot alone: a slot is reused the
// moment its connection ends, so whatever is kept beyond one event (a reply being sent, a user's
// stream) keeps the SlotRef and asks it whether its connection is still there.
//
// Routes return their reply (reply.h) and never wait: a route runs from start to end inside the
// event that delivered its request, and neither sends nor closes. RunRoute sends what it
// returns: a one-shot page or redirect, after which it awaits WaitForSentAndClosed (the only
// place that does); or a stream's keeper, to which the connection is handed, open: the keeper's
// Streams (http/streams.h) write its opening and everything after. A reply made while the room's
// store holds changes of this turn first waits for the turn's commit (http/turn_commit.h).
//
// The rooms see Form1 only as their Site (http/site.h): routes, page headers and files, the logs
// and notices, the end of a turn, the connections their streams are opened on, and the store's
// commit once a turn.
//
// The window (Form1Window) is only a view of the two logs; Form1 runs the same with or without it.
//
// Where Form1's members live:
//   startup.cpp          Form_Load, the help button, the page header and its status variants,
//                        the descriptor reserve, the root addresses and the logs by name (Site)
//   connection_pool.cpp  wListen_ConnectionRequest: a slot for each connection, the share per address
//   request_intake.cpp   wServer_DataArrival and RunRoute
//   server_routes.cpp    the server's own routes: the login page and the not-found fallback
//   trusted_proxies.cpp  the client's address named by a trusted reverse proxy
//   waits.cpp            WaitForSentAndClosed, WaitForSendComplete, wServer_SendComplete
//   loop_side.cpp        a connection loop's Form1 and the room's side of the loops
// Beside it: route_table.h (the routes by name), reply.h (what a route returns) and
// net/slot_ref.h (the handle for a connection). A new chat route is a ChatRoom member
// that returns a Reply, in a file of its own under chat/, and one row of the room's route table
// (chat_room.cpp). Members declared here and defined in no file above are inline: AddRoute,
// PageHeader, PagePath, ReadPage, ListeningPort, SetLoginNotice, AtEndOfTurn, Connections,
// StoreCommit.
//
// Threads (--loops, connection_loops.h). With one loop, everything here runs on the window's
// thread, as described above. With N loops there are N + 1 Form1s:
//   - the room's, on the window's thread: it owns wListen (bound, accepting nothing), the route
//     table with the rooms' routes, the rooms themselves and with them the user table, the logs'
//     outputs and the window's view of them, the notices, and each room's stream sets (the
//     sequencer, loop_streams.h). Its wServer holds no connection.
//   - one per loop, on the loop's thread: it owns its share of the connections (its wServer, its
//     epoll set, its lingering closes), its share of each stream set, its string cursor, page
//     cache and mailbox. It accepts at the shared listening socket, serves the login and
//     not-found pages itself, and asks the room's thread for every other page (RoomAnswer).
//   Between them only: the mailboxes (mailbox.h), the counts per address (address_shares.h,
//   each shard its loop's), the descriptor counts (atomics), the login notice (under its lock),
//   and what is fixed before the loops start (the options, headers, host names, route names).
//   The room's members are touched by the room's thread alone; a loop's by its own alone.
//   No thread takes SIGINT or SIGTERM: all of them block both, and the room's thread reads them
//   from a signalfd (process_signals.h).
//
// Re-entrance: a route, like every handler, runs to its end without interruption; only RunRoute's
// waits (for the turn's commit, for the send) suspend, and then any other event may run, another
// route's whole post among them. After them, the connection is asked through its SlotRef, never
// assumed. RunRoute is started and dropped:
// QCoro frees a finished frame itself, so it is awaited by no one, takes its parameters by value,
// and catches everything at its top (closing its connection while the SlotRef still names it), so
// that nothing a peer sends ends the server.
#pragma once

#include "http/client_address.h"
#include "base/limits_table.h"
#include "server/log_list.h"
#include "server/log_output.h"
#include "server/notices.h"
#include "http/page_cache.h"
#include "http/parse_request.h"
#include "base/result.h"
#include "http/reply.h"
#include "http/room_hosts.h"
#include "http/route_table.h"
#include "http/site.h"
#include "net/control_array.h"
#include "net/slot_ref.h"
#include "net/listener.h"
#include "text/strings.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <atomic>
#include <cassert>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ServerOptions {
    int32_t port = DefaultOf(Limit::Port);
    std::string address;  // the one address to listen on; empty: every interface
    bool startBrowser = true;
    std::string browserPath;  // what opens the room at start; empty: Form1::kBrowserPath
    std::string programFolder;  // where the page files and readme.txt are read from
    int16_t maxSlots = ControlArray::kMaxIndex;
    SocketLimits limits;
    std::string editorPath;  // what the help button opens readme.txt with; empty: Form1::kEditorPath
    // Proxies whose word on a request's client is taken (client_address.h); they have no share
    // per address of their own, and the share applies to the clients they name.
    TrustedProxies trustedProxies;
    int trustedHops = DefaultOf(Limit::TrustedHops);  // forwarded-for entries read, for chains of proxies
    // Names besides the machine's own that a request's Host may give (room_hosts.h).
    std::vector<std::string> hostNames;
    // Connection loops (connection_loops.h); 1: every connection is served on this thread.
    int loops = DefaultOf(Limit::Loops);
    bool pinLoops = false;  // each loop stays on a core of its own (connection_loops.h)
    bool window = false;  // the logs are shown in the window, on this thread
};

class AddressShares;
class ConnectionLoops;
class LoopStreamShare;
class LoopStreams;
class Mailbox;

class Form1 : public QObject, public SocketEvents, public Site {
    // First, since the slots and the logs are built from them.
    ServerOptions options_;
    LogOutput stdout_{1};
    LogOutput stderr_{2};
    Notices notices_{stderr_};

public:
    using Route = RouteTable::Route;

    static constexpr const char* kBrowserPath = "/usr/bin/xdg-open";
    static constexpr const char* kEditorPath = "/usr/bin/xdg-open";

    explicit Form1(ServerOptions options, QObject* parent = nullptr);
    ~Form1() override;

    // Startup: listens, builds the standard header, opens the browser on the root page. Fails,
    // saying why, when the server cannot listen.
    Result<void> Form_Load();
    // Opens readme.txt in the editor. When the editor cannot start or ends with a failure (as
    // xdg-open does when nothing on the desktop opens text files), HelpFailed hears of it with the
    // help file's path; without a listener the failure goes to standard error.
    void Command1_Click();
    std::function<void(const std::string& readmePath)> HelpFailed;

    // A page name (lower case) that a chat route answers. A name that is not lower case, or that
    // has a route already, throws std::invalid_argument (route_table.h).
    void AddRoute(std::string pageName, Route route) override { routes_.Add(std::move(pageName), std::move(route)); }

    // The one-shot reply's wait: ends once this connection's send has completed and closed it, or
    // once the connection has ended otherwise. RunRoute's, after every one-shot reply.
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
    const std::string& PageHeader() const override { return PageHeader_; }
    std::string PageHeaderWith(std::string_view extraLines) const override;
    // The page header with another status ("403 Forbidden") in place of "200 OK"; StatusPage
    // (site.h) is a one-shot reply under it.
    std::string StatusHeader(std::string_view status, std::string_view extraLines = {}) const override;
    std::string PagePath(const char* fileName) const override { return options_.programFolder + "/" + fileName; }
    // A page file of the program folder; nullptr when it is missing or cannot be read.
    [[nodiscard]] SharedText ReadPage(const char* fileName) override {
        return pageCache_.Read(PagePath(fileName), wServer.Batch());
    }
    uint16_t ListeningPort() const override { return wListen.ListeningPort(); }
    std::vector<std::string> RootAddresses(bool loopback) const override;
    // The names a request's Host may give, known once the server listens.
    const RoomHosts& Hosts() const { return hosts_; }

    // One line on standard error for the operator, rate-limited.
    void Notice(std::string_view line) override;
    LineLog& LogOf(Log log) override;
    void SetLoginNotice(std::function<std::string()> notice) override { LoginNotice = std::move(notice); }
    void AtEndOfTurn(std::function<void()> work) override { wServer.AtEndOfTurn(std::move(work)); }
    ControlArray& Connections() override { return wServer; }
    // Streams on this thread's connections, or, with several loops, a set whose shares the loops
    // hold (loop_streams.h). Before Form_Load.
    std::unique_ptr<StreamSet> MakeStreams(StreamSet::Options options) override;
    bool WorkWaiting() const override { return wServer.EventsWaiting() || wListen.ConnectionsWaiting(); }
    TurnCommit& StoreCommit() override { return storeCommit_; }
    // Calls `done` once every reply still queued has gone out, or after `limit` at the latest.
    void WhenRepliesDelivered(std::chrono::milliseconds limit, std::function<void()> done);

    Listener wListen;
    ControlArray wServer;
    LogList List1{"request: ", stdout_};
    LogList List2{"stream: ", stdout_};
    LogList PostLog{"post: ", stdout_};  // who posted each line: the slot and address, never the text
    LogList HostLog{"host: ", stdout_};  // what the host did: "ACTION TARGET - ADDRESS"
    // A sentence the login page shows above its form ("The room is closed to newcomers."), or
    // empty; the page goes out as it is then.
    std::function<std::string()> LoginNotice;
    // The page the browser opens at start, for the port listened on; unset: the root page.
    std::function<std::string(uint16_t port)> BrowserAddress;

    // A connection loop's side (connection_loops.h). The options a loop's Form1 is built with.
    ServerOptions LoopOptions() const;
    // Makes this Form1 loop `loop` of `room`'s: its notices go to the room's, its room pages are
    // answered on the room's thread, its counts per address go into the loops' shares. Called on
    // the loop's thread, before it serves.
    void ServeFor(Form1& room, int loop, ConnectionLoops& loops);
    // Accepts connections from the room's listening socket from now on.
    void StartAccepting(const Form1& room);
    Mailbox& LoopMailbox() { return *mailbox_; }
    // Asserts that the caller runs on the thread this Form1 belongs to (see Threads above).
    void AssertOwnThread() const { assert(std::this_thread::get_id() == thread_ && "another thread's Form1"); }
    // Closes the connection when it still has asked for nothing: the oldest idle one of its
    // address, which another loop needs room for.
    void CloseIdle(SlotRef connection);
    // The loops behind this room; 1 when this thread serves every connection.
    int LoopCount() const { return options_.loops; }
    // The loop that holds the connection, from its serial; -1 for one on this thread.
    static int LoopOfConnection(SlotRef slot);
    // Hands a room's stream requests of one turn to loop `loop`'s share of set `set`, in order.
    void ToLoopStreams(int loop, size_t set, std::vector<std::function<void(LoopStreamShare&)>> requests);

private:
    class SendWait;
    class RoomAnswer;

    // Answers the request with its route's reply (route_table.h), or with `refusal` when the
    // request could not be taken whole.
    QCoro::Task<> RunRoute(SlotRef slot, HttpRequest request, std::optional<Reply> refusal = std::nullopt);
    // A send that the system took at once completes now, as its completion would; false when
    // output is still queued.
    [[nodiscard]] bool CompletedAtOnce(int16_t index, SocketControl::WaitMode mode);
    // The room's thread: answers a loop's request for a room page, once the turn's changes are
    // stored, through `answer`, which also hears whether the reply waited for that; nothing when
    // the route failed.
    QCoro::Task<> AnswerForLoop(SlotRef slot, HttpRequest request,
                                std::function<void(std::optional<Reply>, bool held)> answer);
    // A loop's log line or notice (log == nullptr), gathered for the room's thread.
    void Relay(LogList* log, std::string line);
    void SendRelayed();
    // Descriptors every connection slot holds, in this loop or in every loop.
    size_t PoolDescriptors() const;
    Reply LoginRoute();
    Reply NotFoundRoute(const HttpRequest& request) const;
    // The refusal of a request whose Host is not the room's; nothing when it is.
    std::optional<Reply> RefusedHost(const SocketControl& sock, const HttpRequest& request);
    // Whether a new connection leaves the descriptor reserve untouched.
    [[nodiscard]] bool MayAccept();
    // Connections `address` holds, in this loop or in every loop; and of those, the ones that
    // have asked for something.
    int HeldBy(const std::string& address) const;
    int ServingFor(const std::string& address) const;
    // Closes the oldest connection from `address` that has asked for nothing yet, here or, with
    // several loops, in another loop; false when there is none.
    bool CloseOldestIdle(const std::string& address);
    // For a request from a trusted proxy: the request and its connection become the client's,
    // under the client's share. False when that share is used up: the connection is closed.
    [[nodiscard]] bool TakeClientAddress(SocketControl& sock, HttpRequest& request);
    // The notice of a connection refused at its address's share, with the option that raises it.
    void NoticeShareRefused(const std::string& address);
    void ReportHelpFailed(const std::string& readmePath, const QString& why);

    PageCache pageCache_;
    size_t descriptorLimit_ = 0;
    // Held outside the pool: the logs, the listener, the toolkit, the loops' own; the room's, read
    // by the loops.
    std::atomic<size_t> otherDescriptors_{0};
    bool waitingForDescriptors_ = false;
    std::string StdHeader_;
    std::string PageHeader_;
    Strings StrCursor;
    RouteTable routes_;
    RoomHosts hosts_;
    TurnCommit storeCommit_{[this](std::function<void()> work) { wServer.AtEndOfTurn(std::move(work)); }};

    // Where the loops meet: the room's thread has the mailbox that the loops' work arrives in and,
    // with several loops, the loops; a loop has its own mailbox and names its room.
    const std::thread::id thread_ = std::this_thread::get_id();  // the thread that built it
    std::unique_ptr<Mailbox> mailbox_;
    std::unique_ptr<ConnectionLoops> loops_;
    Form1* room_ = nullptr;  // a loop's: the room's Form1
    ConnectionLoops* allLoops_ = nullptr;  // a loop's: every loop of its room
    int loop_ = 0;
    std::vector<std::pair<LogList*, std::string>> relayed_;  // a loop's lines of this turn
    // The room's stream sets, which every loop holds a share of (the room's), and a loop's shares.
    struct RoomStreamSet {
        StreamSet::Options options;
        LoopStreams* set;
    };
    std::vector<RoomStreamSet> streamSets_;
    // The loops' answers to the room's last question about replies still going out.
    int loopAnswers_ = 0;
    size_t loopLingering_ = 0;
    bool RepliesDelivered();
    std::vector<std::unique_ptr<LoopStreamShare>> streamShares_;
    bool goneCheckQueued_ = false;  // a loop's: its shares look for ended streams at the turn's end
    uint64_t heldRoomReplies_ = 0;  // a loop's: the room's replies so far that waited for its store
    // The login page's notice as the room's thread last saw it, for the loops' login pages.
    mutable std::mutex loginNoticeMutex_;
    std::string loginNoticeSeen_;  // under loginNoticeMutex_
    void NoteLoginNotice();
    std::string LoopLoginNotice() const;
};
