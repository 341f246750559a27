/*
 * Runs a server program as a child process in a temporary folder and lets a test wait on what it
 * prints. Start chains three steps: fill the folder, fork and exec with both outputs on pipes,
 * then wait for the line that names the port. A collector thread reads the pipes and cuts them
 * into lines under mutex_, waking waiters through changed_. End signals the child, reaps it and
 * joins the collector, and Restart needs that done before it spawns again. The folder outlives
 * restarts and goes with the object.
 */
#include "server_process.h"

#include "eventually.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kListeningPrefix = "framechat: listening on port ";

namespace fs = std::filesystem;

// The test's environment, with the C locale so that the time of day reads HH:MM:SS.
std::vector<std::string> ServerEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    // The "=" is part of the comparison so that a name does not match a longer one: with HOME in
    // extra, "HOME=/root" is dropped but "HOMEPAGE=x" stays. An inherited LC_ALL is always
    // dropped, because a value for it is added below in either case.
    const auto overridden = [&](const std::string& text) {
        if (text.rfind("LC_ALL=", 0) == 0) return true;
        for (const auto& [name, value] : extra)
            if (text.rfind(name + "=", 0) == 0) return true;
        return false;
    };
    for (char** entry = environ; *entry; ++entry)
        if (!overridden(*entry)) env.push_back(*entry);
    bool localeGiven = false;
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
        localeGiven = localeGiven || name == "LC_ALL";
    }
    if (!localeGiven) env.push_back("LC_ALL=C");
    return env;
}

// The pointers borrow the strings' own buffers, so texts must outlive the result and stay
// unchanged while it is in use. The null at the end is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ServerProcess::ServerProcess(PageFiles pages, std::vector<std::string> extraArgs, uint16_t port)
    : pages_(std::move(pages)), extraArgs_(std::move(extraArgs)), requestedPort_(port) {}

// The server has to end first: that closes its pipe ends, which lets the collector finish. When
// fork failed there is no collector, and the read ends are closed here.
ServerProcess::~ServerProcess() {
    Stop();
    if (collector_.joinable()) collector_.join();
    if (out_.fd >= 0) ::close(out_.fd);
    if (err_.fd >= 0) ::close(err_.fd);
    RemoveFolder();
}

bool ServerProcess::MakeFolder(std::string& error) {
    std::string pattern = (fs::temp_directory_path() / "framechat-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards pattern holds the name of the folder it
    // made.
    if (!::mkdtemp(pattern.data())) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    for (const auto& [name, content] : pages_) {
        std::ofstream file(fs::path(folder_) / name, std::ios::binary);
        file << content;
        if (!file) {
            error = "cannot write " + name;
            return false;
        }
    }
    // The server reads its pages from the folder of its real path, so it must run from here.
    executable_ = (fs::path(folder_) / "framechat").string();
    if (!PlaceProgram(FRAMECHAT_EXE, executable_, error)) return false;
    for (const std::string& program : beside_)
        if (!PlaceProgram(program, (fs::path(folder_) / fs::path(program).filename()).string(), error)) return false;
    return true;
}

bool ServerProcess::PlaceProgram(const std::string& program, const std::string& place, std::string& error) {
    std::error_code ec;
    fs::create_hard_link(program, place, ec);
    if (ec) {
        fs::copy_file(program, place, ec);
        if (ec) {
            error = "cannot put " + program + " in the test folder: " + ec.message();
            return false;
        }
        fs::permissions(place, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    return true;
}

bool ServerProcess::Spawn(std::string& error) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs the test process starts. A stray
    // copy of a write end would hold back end of file after the server has gone.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        error = "pipe failed";
        return false;
    }
    std::vector<std::string> args = {executable_, "--port", std::to_string(requestedPort_)};
    // The flag goes in at index 1 because index 0 must stay the program's path, which execve takes
    // from there.
    if (headless_) args.insert(args.begin() + 1, "--headless");
    // Every test runs with one loop and, as a second ctest entry, with several.
    if (const char* loops = std::getenv("FRAMECHAT_TEST_LOOPS")) args.insert(args.end(), {"--loops", loops});
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<std::string> env = ServerEnvironment(env_);
    const rlimit descriptors{descriptorLimit_, descriptorLimit_};
    const rlimit fileSize{fileSizeLimit_, fileSizeLimit_};
    // Both lists are built before fork, since the child may not allocate memory. From here on args
    // and env must not change, or the pointers would dangle.
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. A test killed by its time limit takes its
        // server with it instead of leaving it running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would come any more. The
        // changed parent id shows that case, and the child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        // A limit of 0 means none was asked for, and the child keeps the inherited one.
        if (descriptorLimit_ > 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(127);
        if (fileSizeLimit_ > 0 && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(127);
        if (umask_) ::umask(*umask_);
        // Standard input reads as empty. The copies dup2 makes do not carry close-on-exec, so 0, 1
        // and 2 survive the exec while the originals close.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // errno is saved before the closes can overwrite it. The parent must give up its write ends,
    // or the collector would never see end of file.
    const int forkError = errno;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    if (pid_ < 0) {
        error = std::string("cannot start the server: ") + std::strerror(forkError);
        return false;
    }
    collector_ = std::thread([this] { CollectOutput(); });
    return true;
}

int ServerProcess::OpenDescriptors() const {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? -1 : count;
}

long ServerProcess::PeakResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // 6 is the length of "VmHWM:", and atol skips the blanks after it: "VmHWM:    5120 kB" gives
    // 5120.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

bool ServerProcess::Start(std::string& error) {
    return MakeFolder(error) && Spawn(error) && AwaitListening(error);
}

bool ServerProcess::Restart(std::string& error) {
    if (pid_ <= 0 || !exited_) {
        error = pid_ <= 0 ? "the server was never started" : "the server is still running";
        return false;
    }
    // port_ still holds the port of the earlier run. It is 0 if that run never listened, and then
    // the port first asked for stands.
    if (port_ != 0) requestedPort_ = port_;
    // The port is free again only as far as this server goes: meanwhile the system may have
    // handed it to another test's connection as its own end, for a moment. A start refused for
    // that is tried again, a few times.
    constexpr int kTries = 10;
    for (int tried = 1;; ++tried) {
        ClearOutput();
        if (!Spawn(error)) return false;
        if (AwaitListening(error)) return true;
        // AwaitListening appends the server's stderr lines to error, which is where this text is
        // found. The tenth refusal is final, so there are at most nine pauses of 200 ms.
        if (tried == kTries || error.find("Address already in use") == std::string::npos) return false;
        // Reaps the refused server and joins its collector, so that the next round can clear the
        // streams and spawn again.
        End(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void ServerProcess::ClearOutput() {
    // The collector works on both streams, so it must be finished before they are closed and
    // reset.
    if (collector_.joinable()) collector_.join();
    for (Stream* stream : {&out_, &err_}) {
        if (stream->fd >= 0) ::close(stream->fd);
        *stream = Stream{};
    }
    hostLink_.clear();
    outputEnded_ = false;
    exited_ = false;
    exitStatus_ = -1;
}

bool ServerProcess::AwaitListening(std::string& error) {
    std::unique_lock lock(mutex_);
    // The result is also true when the output ended without the line; it is false only when the
    // time ran out. The loop below therefore looks for the line again, and the error text tells
    // the two cases apart.
    const bool listening = changed_.wait_for(lock, kStartLimit, [this] {
        for (const auto& line : err_.lines)
            if (line.rfind(kListeningPrefix, 0) == 0) return true;
        return outputEnded_;
    });
    for (const auto& line : err_.lines) {
        if (line.rfind(kListeningPrefix, 0) != 0) continue;
        // atoi gives 0 when no number follows the prefix, and such a line is not accepted.
        port_ = uint16_t(std::atoi(line.c_str() + std::strlen(kListeningPrefix)));
        if (port_ != 0) return true;
    }
    error = listening ? "the server ended before listening" : "the server did not say it listens";
    for (const auto& line : err_.lines) error += "\n  stderr: " + line;
    return false;
}

void ServerProcess::CollectOutput() {
    char buffer[65536];
    for (;;) {
        // An unread standard output stays open, full, for as long as the server runs.
        pollfd fds[2] = {{stdoutUnread_ ? -1 : out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
        {
            // poll ignores a negative descriptor, so an ended stream drops out of the round, and
            // the loop ends once neither is left.
            std::lock_guard lock(mutex_);
            if (fds[0].fd < 0 && fds[1].fd < 0) break;
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well: what is left in the pipe comes first, then a read of 0
            // bytes marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Stream& stream = i == 0 ? out_ : err_;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (n > 0) {
                TakeLines(stream, buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(stream.fd);
                stream.fd = -1;
            }
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // The unread pipe is closed only after stderr has ended; closing it earlier would make the
    // server's writes fail instead of fill up.
    if (stdoutUnread_ && out_.fd >= 0) {
        ::close(out_.fd);
        out_.fd = -1;
    }
    // Releases every waiter at once, since no further line can come.
    outputEnded_ = true;
    changed_.notify_all();
}

// The caller holds mutex_. An unfinished line waits in partial: with "ab" there, the data "c\nde"
// yields the line "abc" and leaves "de".
void ServerProcess::TakeLines(Stream& stream, const char* data, size_t size) {
    stream.partial.append(data, size);
    size_t start = 0;
    for (size_t end; (end = stream.partial.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = stream.partial.substr(start, end - start);
        // Only the first such line on standard output is set aside; a later one is kept as an
        // ordinary line.
        if (&stream == &out_ && hostLink_.empty() && line.starts_with("host: http"))
            hostLink_ = std::move(line);
        else
            stream.lines.push_back(std::move(line));
    }
    stream.partial.erase(0, start);
}

// The predicate runs with mutex_ held, so it must not call methods that lock it, such as
// StdoutLines. Counting starts at the first line of the run each time, so lines seen by an earlier
// wait count again: to await a second occurrence, ask for 2.
bool ServerProcess::WaitForLines(const Stream& stream,
                                 const std::function<bool(const std::string&)>& accept, size_t count,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
        size_t found = 0;
        for (const auto& line : stream.lines)
            if (accept(line)) ++found;
        return found >= count;
    };
    // The end of the output also ends the wait, so the count is checked once more to decide the
    // result.
    return changed_.wait_for(lock, limit, [&] { return enough() || outputEnded_; }) && enough();
}

bool ServerProcess::WaitForStdoutLine(const std::string& line, std::chrono::milliseconds limit) {
    return WaitForLines(out_, [&](const std::string& l) { return l == line; }, 1, limit);
}

bool ServerProcess::WaitForStderrLine(const std::string& line, std::chrono::milliseconds limit) {
    return WaitForLines(err_, [&](const std::string& l) { return l == line; }, 1, limit);
}

bool ServerProcess::WaitForStdoutLines(const std::function<bool(const std::string&)>& accept,
                                       size_t count, std::chrono::milliseconds limit) {
    return WaitForLines(out_, accept, count, limit);
}

bool ServerProcess::WaitForStderrLines(const std::function<bool(const std::string&)>& accept,
                                       size_t count, std::chrono::milliseconds limit) {
    return WaitForLines(err_, accept, count, limit);
}

std::vector<std::string> ServerProcess::StdoutLines() const {
    std::lock_guard lock(mutex_);
    return out_.lines;
}

std::string ServerProcess::HostLink(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return !hostLink_.empty() || outputEnded_; });
    return hostLink_;
}

std::vector<std::string> ServerProcess::StderrLines() const {
    std::lock_guard lock(mutex_);
    return err_.lines;
}

// Empty means the server was still running at the limit. A normal exit gives its status; death by
// a signal, or a waitpid error other than EINTR, gives -1.
std::optional<int> ServerProcess::Reap(std::chrono::milliseconds limit) {
    std::optional<int> result;
    (void)Eventually([&] {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) result = -1;
        return result.has_value();
    }, limit);
    return result;
}

int ServerProcess::Stop() { return End(SIGTERM); }

int ServerProcess::Kill() { return End(SIGKILL); }

int ServerProcess::End(int signal) {
    // A reaped process id may be given to another process, so no signal is sent once exited_ is
    // set. A server that was never started gives -1.
    if (pid_ <= 0 || exited_) return exitStatus_;
    ::kill(pid_, signal);
    std::optional<int> status = Reap(kStopLimit);
    if (!status) {
        ::kill(pid_, SIGKILL);
        // Collects the killed process so that it does not stay a zombie; its status is not used.
        Reap(kStopLimit);
        status = -1;
    }
    exited_ = true;
    exitStatus_ = *status;
    // After the join every complete line the server wrote has been stored, so a test can check the
    // whole output once this returns.
    if (collector_.joinable()) collector_.join();
    return exitStatus_;
}

void ServerProcess::RemoveFolder() {
    if (folder_.empty()) return;
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, which matters
    // because the destructor calls this.
    fs::remove_all(folder_, ec);
    folder_.clear();
}
