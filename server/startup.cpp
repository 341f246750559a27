// The server's start (Form_Load) and the help button.
#include "server/form1.h"

#include "server/connection_loops.h"
#include "server/detached_start.h"
#include "server/loop_streams.h"
#include "server/mailbox.h"
#include "server/process_signals.h"

#include "http/expand_escapes.h"
#include "http/files.h"
#include "base/limits_table.h"
#include "net/open_addresses.h"

#include <QDir>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The backslashes are doubled, so this holds literal \n sequences until Form_Load passes it
// through ExpandEscapes.
constexpr const char* kStdHeaderTemplate =
    "HTTP/1.1 200 OK\\nContent-Type: text/html\\nConnection: Close\\n\\n";
// StatusHeader overwrites exactly this many characters (17), so it must equal the first line of
// the expanded template, line end included.
constexpr std::string_view kStdStatus = "HTTP/1.1 200 OK\r\n";
// Added to every page, after the standard header's own lines.
constexpr std::string_view kPageHeaderLines =
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n";

}  // namespace

// The machine's host name, or empty when it has none.
static std::string MachineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Every address of the machine, in the one form requests are compared in.
static std::vector<std::string> MachineAddresses() {
    std::vector<std::string> addresses;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        const std::string text = address.toString().toStdString();
        if (const auto canonical = CanonicalAddress(text.substr(0, text.find('%'))))  // without a link's scope
            addresses.push_back(*canonical);
    }
    return addresses;
}

// Descriptors the process holds now; those it holds at start are not the pool's.
static size_t OpenDescriptorCount() {
    // Sockets and pipes show up here as links without a file behind them; QDir lists those only
    // with the System filter.
    return size_t(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

Form1::Form1(ServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), wListen(this),
      wServer(*this, options_.limits, [this](std::string_view line) { Notice(line); }, this),
      routes_([this](SlotRef, const HttpRequest& request) { return NotFoundRoute(request); }),
      mailbox_(std::make_unique<Mailbox>(this)) {
    AddRoute("login.html", [this](SlotRef, const HttpRequest&) { return LoginRoute(); });
    wListen.ConnectionRequest = [this](intptr_t requestID, std::string address) {
        wListen_ConnectionRequest(requestID, std::move(address));
    };
    wListen.MayAccept = [this] { return MayAccept(); };
    // Accepting is part of the connections' batches of events: one set to wait on, one end of turn.
    wListen.WatchWith(wServer.Watcher());
    const auto atEndOfTurn = [this](std::function<void()> work) { wServer.AtEndOfTurn(std::move(work)); };
    stdout_.SetDeferral(atEndOfTurn);
    stderr_.SetDeferral(atEndOfTurn);
    // Connections waiting for descriptors are taken the moment some are free again.
    wServer.OnDescriptorReleased([this] {
        if (waitingForDescriptors_) wListen.ResumeAccepting();
    });
}

// The loops go first: they refer to this Form1's members until they end.
Form1::~Form1() {
    loops_.reset();
    // Out of the set before the set goes: a socket shared with the room stays in it otherwise.
    wListen.LeaveAccepting();
}

size_t Form1::PoolDescriptors() const {
    return allLoops_ ? allLoops_->OpenDescriptors() : wServer.OpenDescriptors();
}

bool Form1::MayAccept() {
    const size_t reserve = size_t(options_.limits.descriptorReserve);
    // With several loops, every loop's descriptors count, and the room's others.
    const size_t other = room_ ? room_->otherDescriptors_.load() : otherDescriptors_.load();
    if (other + PoolDescriptors() + reserve >= descriptorLimit_) {
        // Closed connections give way to new ones.
        if (allLoops_)
            allLoops_->ShedLingering(reserve);
        else
            wServer.ShedLingering(reserve);
    }
    const size_t inUse = other + PoolDescriptors();
    const bool may = inUse + reserve < descriptorLimit_;
    if (!may && !waitingForDescriptors_)
        Notice("descriptors are nearly used up; new connections wait until some are released");
    waitingForDescriptors_ = !may;
    return may;
}

bool Form1::RepliesDelivered() {
    if (!loops_) return wServer.LingeringBytes() == 0;
    // The loops are asked in turn; each question goes after what the room has handed them
    // (the streams' endings), so an answer of nothing queued is the last word.
    const bool delivered = loopAnswers_ == loops_->Count() && loopLingering_ == 0;
    if (loopAnswers_ == loops_->Count()) {
        loopAnswers_ = 0;
        loopLingering_ = 0;
        Form1* room = this;
        loops_->ForEach([room](Form1& loop) {
            const size_t bytes = loop.wServer.LingeringBytes();
            room->mailbox_->Post([room, bytes] {
                room->loopLingering_ += bytes;
                ++room->loopAnswers_;
            });
        });
    }
    return delivered;
}

void Form1::WhenRepliesDelivered(std::chrono::milliseconds limit, std::function<void()> done) {
    auto* poll = new QTimer(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    connect(poll, &QTimer::timeout, this, [this, poll, deadline, done = std::move(done)] {
        if (!RepliesDelivered() && std::chrono::steady_clock::now() < deadline) return;
        poll->deleteLater();
        poll->stop();
        done();
    });
    poll->start(kShutdownPoll);
}

Result<void> Form1::Form_Load() {
    // The user table is the chat room's; it exists before the server loads.
    if (!wServer.Ready()) return wServer.Ready();
    wListen.LocalPort = options_.port;
    wListen.LocalAddress = options_.address;
    if (Result<void> listening = wListen.Listen(); !listening) return listening;
    rlimit limit{};
    descriptorLimit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? size_t(limit.rlim_cur)
                           : kDescriptorsWhenUnlimited;
    std::vector<std::string> addresses = MachineAddresses();
    if (const auto listening = CanonicalAddress(options_.address)) addresses.push_back(*listening);
    hosts_ = RoomHosts(MachineName(), options_.hostNames, addresses);
    StdHeader_ = ExpandEscapes(kStdHeaderTemplate);
    PageHeader_ = StdHeader_.substr(0, StdHeader_.size() - 2).append(kPageHeaderLines).append("\r\n");
    // The loops copy the headers and the host names, so they start once those are known.
    if (options_.loops > 1) {
        NoteLoginNotice();
        loops_ = std::make_unique<ConnectionLoops>(*this, options_.loops, options_.pinLoops);
        for (const std::string& line : loops_->Unpinned()) Notice(line);
        loopAnswers_ = loops_->Count();  // nothing asked yet: the first look asks
        loopLingering_ = 1;
    }
    // The loops' own descriptors (their epoll sets and mailboxes) are not the pool's either; each
    // holds one more, its share of the listening socket, counted before any connection comes.
    otherDescriptors_ = OpenDescriptorCount() + size_t(loops_ ? loops_->Count() : 0);
    if (loops_) {
        wListen.LeaveAccepting();  // the loops accept; this thread is the room's
        loops_->StartAccepting(*this);
    }
    const std::string browser = options_.browserPath.empty() ? std::string(kBrowserPath) : options_.browserPath;
    if (options_.startBrowser && FileExists(browser.c_str())) {
        const std::string page =
            BrowserAddress ? BrowserAddress(ListeningPort()) : LocalRootAddress(options_.address, ListeningPort());
        // The room runs without it: the address is on standard output for anyone to open.
        if (const Result<void> started = StartDetached(browser, {page}); !started)
            std::fprintf(stderr, "framechat: %s\n", started.Error().c_str());
    }
    return {};
}

void Form1::Command1_Click() {
    // No test that the file exists: the editor says so itself, or fails and the window says so.
    const std::string readme = PagePath("readme.txt");
    const QString editorPath =
        options_.editorPath.empty() ? QString(kEditorPath) : QString::fromStdString(options_.editorPath);
    // Owned here, not detached, so that its exit status can be seen.
    auto* editor = new QProcess(this);
    editor->setProcessChannelMode(QProcess::ForwardedChannels);
    editor->setStandardInputFile(QProcess::nullDevice());
    editor->setChildProcessModifier(RestoreSignalsInChild);
    connect(editor, &QProcess::errorOccurred, this, [this, editor, readme](QProcess::ProcessError error) {
        // Every other error ends in finished(), which reports it.
        if (error != QProcess::FailedToStart) return;
        ReportHelpFailed(readme, editor->errorString());
        editor->deleteLater();
    });
    connect(editor, &QProcess::finished, this, [this, editor, readme](int exitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            ReportHelpFailed(readme, QStringLiteral("the editor crashed"));
        else if (exitCode != 0)
            ReportHelpFailed(readme, QStringLiteral("the editor exited with status %1").arg(exitCode));
        editor->deleteLater();
    });
    editor->start(editorPath, {QString::fromStdString(readme)});
}

// A HelpFailed handler receives only the path; the reason is printed just when no handler is set.
void Form1::ReportHelpFailed(const std::string& readmePath, const QString& why) {
    if (HelpFailed) {
        HelpFailed(readmePath);
        return;
    }
    std::fprintf(stderr, "framechat: cannot show %s: %s\n", readmePath.c_str(), qPrintable(why));
}

// Needs the PageHeader_ that Form_Load builds. Each extra line must bring its own CRLF, since the
// text goes in directly before the closing blank line.
std::string Form1::PageHeaderWith(std::string_view extraLines) const {
    return PageHeader_.substr(0, PageHeader_.size() - 2).append(extraLines).append("\r\n");
}

// Swaps the status line and keeps the other headers: "404 Not Found" turns the first line into
// "HTTP/1.1 404 Not Found".
std::string Form1::StatusHeader(std::string_view status, std::string_view extraLines) const {
    std::string header = PageHeaderWith(extraLines);
    return header.replace(0, kStdStatus.size(), std::string("HTTP/1.1 ").append(status).append("\r\n"));
}

std::vector<std::string> Form1::RootAddresses(bool loopback) const {
    return OpenAddresses(options_.address, ListeningPort(), loopback);
}

LineLog& Form1::LogOf(Log log) {
    switch (log) {
    case Log::Streams: return List2;
    case Log::Posts: return PostLog;
    case Log::Host: break;
    }
    return HostLog;
}
