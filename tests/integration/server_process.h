// ServerProcess: one running framechat for one test. It makes a temporary folder, writes the
// test's own page files into it, puts a hard link to the built executable beside them (a copy when
// linking fails; a symlink would not do, since the program serves the folder of its real path),
// and starts it headless on a free port with the C locale, on the connection loops that
// FRAMECHAT_TEST_LOOPS names (one when it is not set); it ends with the test process, should
// that be killed (or, when a test asks, without --headless and with other programs beside it).
// Standard output and standard error are
// collected line by line on a thread of their own, so a test can wait for a log line.
//
// Limits: every wait is bounded; Stop() sends SIGTERM and, when the server does not end within
// kStopLimit, kills it and reports the failure. Kill() ends it as a crash would, and Restart()
// brings it up again on the same port with the same arguments, in the same folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// File name -> content; a file left out is missing from the server's folder.
using PageFiles = std::map<std::string, std::string>;

class ServerProcess {
public:
    static constexpr std::chrono::seconds kStartLimit{20};
    static constexpr std::chrono::seconds kStopLimit{10};
    static constexpr std::chrono::seconds kLineLimit{10};

    // Port 0 lets the server pick a free one.
    explicit ServerProcess(PageFiles pages, std::vector<std::string> extraArgs = {}, uint16_t port = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Before Start: an environment variable for the server (the C locale is set otherwise), a
    // limit on its open descriptors, and a standard output that is never read.
    void SetEnvironment(std::string name, std::string value) { env_.emplace_back(std::move(name), std::move(value)); }
    void SetDescriptorLimit(unsigned limit) { descriptorLimit_ = limit; }
    // The largest file the server may write (RLIMIT_FSIZE): a disk that is full past it.
    void SetFileSizeLimit(unsigned long bytes) { fileSizeLimit_ = bytes; }
    // The umask the server starts with; the test's own otherwise.
    void SetFileCreationMask(mode_t mask) { umask_ = mask; }
    void LeaveStdoutUnread() { stdoutUnread_ = true; }
    // Starts the server without --headless, so that a display (QT_QPA_PLATFORM) gives it a window.
    void LeaveHeadlessOut() { headless_ = false; }
    // Another built program beside the server, under its own file name (as in the build folder).
    void PlaceBeside(std::string executable) { beside_.push_back(std::move(executable)); }

    // Starts the server and waits for its "listening on port" line. False, with the reason in
    // `error`, when it does not come up.
    bool Start(std::string& error);
    uint16_t Port() const { return port_; }
    const std::string& Folder() const { return folder_; }

    // Ends the server with SIGTERM. Its exit status (0 to 255), or -1 when it died of a signal or
    // had to be killed. Further calls give the same result.
    int Stop();
    // The same with another signal (SIGINT, as Ctrl+C sends it).
    int End(int signal);
    // Ends the server at once with SIGKILL: none of its own shutdown runs. -1, as from Stop.
    int Kill();
    // After Stop or Kill: starts the server again in the same folder, on the port it had and with
    // the same arguments; what it wrote before is dropped. False, with the reason, as from Start.
    bool Restart(std::string& error);
    bool Running() const { return pid_ > 0 && !exited_; }
    pid_t Pid() const { return pid_; }
    // Descriptors the server holds now (from /proc), or -1 when that cannot be read.
    int OpenDescriptors() const;
    // The most memory the server has held so far (VmHWM), in KiB; -1 when it cannot be read.
    long PeakResidentKiB() const;

    // Waits until standard output holds this exact line (without its line end).
    bool WaitForStdoutLine(const std::string& line, std::chrono::milliseconds limit = kLineLimit);
    bool WaitForStderrLine(const std::string& line, std::chrono::milliseconds limit = kLineLimit);
    // Waits until standard output holds at least `count` lines that the predicate accepts.
    bool WaitForStdoutLines(const std::function<bool(const std::string&)>& accept, size_t count,
                            std::chrono::milliseconds limit = kLineLimit);
    bool WaitForStderrLines(const std::function<bool(const std::string&)>& accept, size_t count,
                            std::chrono::milliseconds limit = kLineLimit);
    // Standard output's lines but the host link the server prints at start, which HostLink gives.
    std::vector<std::string> StdoutLines() const;
    std::vector<std::string> StderrLines() const;
    // The host link line of this start ("host: http://..."), waited for; empty when none came.
    std::string HostLink(std::chrono::milliseconds limit = kLineLimit);

private:
    struct Stream {
        int fd = -1;
        std::string partial;
        std::vector<std::string> lines;
    };

    bool MakeFolder(std::string& error);
    // A hard link to `program` at `place`, or a copy when linking fails.
    static bool PlaceProgram(const std::string& program, const std::string& place, std::string& error);
    bool Spawn(std::string& error);
    // Waits for the "listening on port" line and takes the port from it.
    bool AwaitListening(std::string& error);
    // Forgets the output of a run that has ended, for the next start.
    void ClearOutput();
    void CollectOutput();
    void TakeLines(Stream& stream, const char* data, size_t size);
    bool WaitForLines(const Stream& stream, const std::function<bool(const std::string&)>& accept,
                      size_t count, std::chrono::milliseconds limit);
    std::optional<int> Reap(std::chrono::milliseconds limit);
    void RemoveFolder();

    PageFiles pages_;
    std::vector<std::pair<std::string, std::string>> env_;
    unsigned descriptorLimit_ = 0;
    unsigned long fileSizeLimit_ = 0;
    std::optional<mode_t> umask_;
    bool stdoutUnread_ = false;
    bool headless_ = true;
    std::vector<std::string> beside_;
    std::vector<std::string> extraArgs_;
    uint16_t requestedPort_ = 0;
    std::string folder_;
    std::string executable_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    bool outputEnded_ = false;
    std::string hostLink_;
    std::thread collector_;
};
