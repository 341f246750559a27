// The composition root of both programs: reads the command line, builds the server and the chat
// room from the options, shows the window when there is one to show, and runs the event loop until
// the window is closed or SIGINT/SIGTERM arrives.
#include "app/program.h"

#include "app/window_launch.h"
#include "chat/chat_room.h"
#include "chat/host_key.h"
#include "chat/host_room.h"
#include "chat/person_key.h"
#include "chat/state_folder.h"
#include "chat/transcript_export.h"
#include "server/command_line.h"
#include "server/form1.h"
#include "server/process_signals.h"
#include "base/limits_table.h"
#include "net/open_addresses.h"
#include "server/start_messages.h"
#include "base/trace.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSysInfo>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// The loops `--loops auto` starts at most: past that the room's thread, which every post and
// entry goes through, is the limit, and more loops only wait for it.
constexpr int kMostLoopsByDefault = 8;

// Ends every stream as a complete response, lets what is queued go out, then quits.
void ShutDown(Form1& form, ChatRoom& room, HostRoom& host) {
    const int streams = room.EndAllStreams() + host.EndAllStreams();
    form.Notice("shutting down; " + std::to_string(streams) + (streams == 1 ? " stream" : " streams") +
                " ended");
    form.WhenRepliesDelivered(kShutdownLimit, [] { QCoreApplication::quit(); });
}

// The stop signals are blocked in every thread (process_signals.h); this thread reads them.
void ShutDownOnSignals(QCoreApplication& app, Form1& form, ChatRoom& room, HostRoom& host) {
    const Result<int> reader = OpenStopSignalReader();
    if (!reader) {
        // Then they end the program at once, as a signal with no handler does.
        std::fprintf(stderr, "framechat: %s\n", reader.Error().c_str());
        const sigset_t stop = StopSignals();
        ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        return;
    }
    auto* notifier = new QSocketNotifier(*reader, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier, &form, &room, &host] {
        if (!ReadStopSignal(int(notifier->socket()))) return;
        notifier->setEnabled(false);  // a second signal while the streams end changes nothing
        ShutDown(form, room, host);
    });
}

// Thousands of open streams need thousands of descriptors.
void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The room's bounds are the table's: a row that promised more than the room holds would be cut
// short without a word.
static_assert(LimitOf(Limit::MaxUsers).high == UserTable::kMaxUsers);
static_assert(LimitOf(Limit::MaxUsers).high <= ControlArray::kMaxIndex);

ServerOptions ServerOptionsFrom(const CommandLine& options, bool windowed) {
    const LimitValues& limits = options.limits;
    ServerOptions server;
    server.port = limits[Limit::Port];
    server.address = options.address;
    server.startBrowser = windowed || !options.browser.empty();
    server.window = windowed;
    server.browserPath = options.browser;
    server.programFolder = QCoreApplication::applicationDirPath().toStdString();
    server.limits.maxPerAddress = limits[Limit::MaxPerAddress];
    server.limits.requestDeadline = limits.Milliseconds(Limit::RequestDeadline);
    server.limits.stallLimit = limits.Milliseconds(Limit::StallLimit);
    server.trustedProxies = options.trustedProxies;
    server.trustedHops = limits[Limit::TrustedHops];
    // auto: one loop a core, up to the point where the room's own thread is the limit.
    const int loops = limits[Limit::Loops];
    server.loops = loops > 0 ? loops : std::clamp(int(std::thread::hardware_concurrency()), 1, kMostLoopsByDefault);
    server.pinLoops = options.pinLoops;
    server.hostNames = options.hostNames;
    return server;
}

ChatOptions ChatOptionsFrom(const CommandLine& options) {
    const LimitValues& limits = options.limits;
    ChatOptions chat;
    chat.history = limits[Limit::History];
    chat.maxUsers = int16_t(limits[Limit::MaxUsers]);
    chat.enterDeadline = limits.Milliseconds(Limit::EnterDeadline);
    chat.nameGrace = limits.Milliseconds(Limit::NameGrace);
    chat.postRate = limits[Limit::PostRate];
    chat.searchRate = limits[Limit::SearchRate];
    chat.postBurst = limits[Limit::PostBurst];
    chat.registrationsPerMinute = limits[Limit::RegistrationsPerMinute];
    chat.addressPostRate = limits[Limit::AddressPostRate];
    chat.addressPostBurst = limits[Limit::AddressPostBurst];
    chat.namesPerAddress = limits[Limit::NamesPerAddress];
    chat.keepDays = limits[Limit::KeepDays];
    chat.keepBytes = int64_t(limits[Limit::KeepMb]) << 20;
    chat.keepAlive = limits.Milliseconds(Limit::KeepAlive);
    return chat;
}

// Where the host key is kept: the file the command line names, or DIR/host-key; empty: nowhere.
std::string HostKeyFile(const CommandLine& options) {
    if (!options.hostKeyFile.empty()) return options.hostKeyFile;
    if (options.stateDir.empty()) return {};
    return (std::filesystem::path(options.stateDir) / kHostKeyFileName).string();
}

HostOptions HostOptionsFrom(const CommandLine& options, const std::string& keyHash) {
    const LimitValues& limits = options.limits;
    HostOptions host;
    host.keyHash = keyHash;
    host.ban = limits[Limit::BanMs] > 0 ? limits.Milliseconds(Limit::BanMs)
                                        : std::chrono::minutes(limits[Limit::BanMinutes]);
    host.publicUrl = options.publicUrl;
    host.roomName = "framechat on " + QSysInfo::machineHostName().toStdString();
    host.stateDir = options.stateDir;
    return host;
}

// The host link on standard output. Where the key is kept in a file and standard output is no
// terminal (a service's journal, a log file), the line leaves the key out and names the file, so
// the key is not written into a log that others may read.
void PrintHostLink(const std::string& root, const std::string& key, const std::string& keyFile) {
    if (!keyFile.empty() && !::isatty(STDOUT_FILENO))
        std::printf("host: %shost.html?key=\u2026 (the key is in %s)\n", root.c_str(), keyFile.c_str());
    else
        std::printf("host: %shost.html?key=%s\n", root.c_str(), key.c_str());
    std::fflush(stdout);
}

// --export: the transcript to standard output, and no server. Status 1 when it cannot be read or
// written out.
int ExportToStandardOutput(const CommandLine& options) {
    const auto write = [](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    };
    const Result<int64_t> exported = ExportTranscript(options.stateDir, *ExportFormatNamed(options.exportFormat),
                                                      {options.sinceUtcMs, options.untilUtcMs}, write);
    const bool flushed = std::fflush(stdout) == 0;
    if (exported && flushed) return 0;
    const std::string why = !exported ? exported.Error() : "cannot write the transcript to standard output";
    std::fprintf(stderr, "framechat: %s\n", why.c_str());
    return 1;
}

bool HasDisplay() {
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

}  // namespace

int RunProgram(int& argc, char** argv, ProgramWindow* window) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const Result<CommandLine> options = ParseCommandLine(args);
    if (!options) {
        // One line, so that a service's log shows the whole reason.
        std::fprintf(stderr, "framechat: %s; framechat --help lists the options\n", options.Error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(options->helpText.c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("framechat %s\n", FRAMECHAT_VERSION);
        return 0;
    }
    if (!options->exportFormat.empty()) return ExportToStandardOutput(*options);
    SetTraceEnabled(options->trace);
    std::setlocale(LC_TIME, "");  // chat lines show the time in the user's format
    // Before any thread starts (Qt's, the store's, the loops'), so that all of them inherit it.
    TakeOverProcessSignals();
    RaiseOpenFilesLimit();

    const bool wantWindow = !options->headless && HasDisplay();
    // Why a window that was wanted is not shown; empty when it is, or was not wanted.
    std::string noWindow;
    if (wantWindow && !window) noWindow = RunWindowProgram(argv);  // returns only when it cannot
    const bool windowed = wantWindow && window;
    std::unique_ptr<QCoreApplication> app =
        windowed ? window->MakeApplication(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

    std::unique_ptr<TranscriptStore> store;
    std::optional<StateFolderLock> stateLock;  // held until the program ends
    if (!options->stateDir.empty()) {
        Result<StateFolderLock> locked = StateFolderLock::Take(options->stateDir);
        if (!locked) {
            std::fprintf(stderr, "framechat: %s\n", locked.Error().c_str());
            return 1;
        }
        stateLock.emplace(std::move(*locked));
        Result<std::unique_ptr<TranscriptStore>> opened = TranscriptStore::Open(
            options->stateDir, [](const std::string& line) { std::fprintf(stderr, "framechat: %s\n", line.c_str()); });
        if (!opened) {
            std::fprintf(stderr, "framechat: %s\n", opened.Error().c_str());
            return 1;
        }
        store = std::move(*opened);
        store->IndexWords(options->limits[Limit::SearchIndex] != 0);
        if (store->IndexedAtOpen() > 0)
            std::fprintf(stderr, "framechat: put %lld stored lines into the search index in %.1f s\n",
                         static_cast<long long>(store->IndexedAtOpen()), store->IndexingTime().count() / 1000.0);
    }

    const std::string keyFile = HostKeyFile(*options);
    std::string hostKey;
    if (!keyFile.empty()) {
        Result<std::string> kept = HostKeyFromFile(keyFile);
        if (!kept) {
            std::fprintf(stderr, "framechat: %s\n", kept.Error().c_str());
            return 1;
        }
        hostKey = std::move(*kept);
    } else if (std::optional<std::string> fresh = NewHostToken()) {
        hostKey = std::move(*fresh);
    } else {
        std::fprintf(stderr, "framechat: cannot make a host key: the system gives no random bytes\n");
        return 1;
    }

    Form1 form(ServerOptionsFrom(*options, windowed));
    ChatRoom room(form, ChatOptionsFrom(*options));
    if (const Result<void>& names = room.Users.Ready(); !names) {
        std::fprintf(stderr, "framechat: %s\n", names.Error().c_str());
        return 1;
    }
    HostRoom host(form, room, HostOptionsFrom(*options, PersonKeyHash(hostKey)));
    // The browser at start is the host's: it opens the host view with a key good for one use.
    form.BrowserAddress = [&host, &options](uint16_t port) {
        return LocalRootAddress(options->address, port) + "host.html?key=" + host.OneTimeKey();
    };
    room.AttachStore(std::move(store));
    ShutDownOnSignals(*app, form, room, host);
    if (const Result<void> loaded = form.Form_Load(); !loaded) {
        const std::string& error = loaded.Error();
        const std::string& address = options->address;
        const int port = options->limits[Limit::Port];
        const std::string message =
            !form.wServer.Ready()
                ? "framechat: " + error
                : CannotListenLine(address, port, error,
                                   PortToSuggest(uint16_t(port),
                                                 [&](uint16_t candidate) { return PortFreeNow(address, candidate); }));
        std::fprintf(stderr, "%s\n", message.c_str());
        if (windowed) window->ShowStartFailure(message);
        return 1;
    }
    std::fprintf(stderr, "framechat: listening on port %u\n", unsigned(form.ListeningPort()));
    for (const std::string& line : OpenAddressLines(options->address, form.ListeningPort()))
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "framechat: answers requests for %s and this machine's addresses (--host-name adds a name)\n",
                 form.Hosts().NamesText().c_str());
    std::fprintf(stderr, "%s\n", RunningLine(windowed, options->headless, noWindow).c_str());
    PrintHostLink(LocalRootAddress(options->address, form.ListeningPort()), hostKey, keyFile);
    // From here on only the key's hash is kept.
    ::explicit_bzero(hostKey.data(), hostKey.size());
    hostKey.clear();

    const std::unique_ptr<QObject> shown = windowed ? window->Show(form) : nullptr;
    return app->exec();
}
