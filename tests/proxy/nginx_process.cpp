/*
 * Runs a private nginx for a test: its configuration, logs and temporary files sit in one folder
 * made by Start and deleted by the destructor. Start makes up to three attempts through StartOnce,
 * which picks a port, writes the configuration, forks, and polls until the port accepts or the
 * child ends. pid_ is positive only while there is a child to reap, and Stop relies on that.
 * ServerBlockFromReadme turns the README's example into a server block whose %PORT% is filled in
 * for each attempt.
 */
#include "nginx_process.h"

#include "eventually.h"
#include "loopback.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies to each attempt, so three that time out take 30 seconds plus their stops.
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;

// A loopback port that is free now; 0 when none can be had.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Port 0 lets the kernel choose, and getsockname reads the choice back. Closing the socket
    // ends the reservation, so the number is only likely to be still free.
    sockaddr_in address = loopback::Address("127.0.0.1", 0);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, as that matches everywhere.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

std::string Configuration(const std::string& folder, const std::string& serverBlock, uint16_t port) {
    std::ostringstream conf;
    // Started as root, nginx would switch its workers to an unprivileged account, which cannot
    // enter a folder mkdtemp made for its owner alone.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\n"
         << "pid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "    access_log " << folder << "/access.log;\n";
    // The built-in defaults for these paths may lie where the test's user cannot write.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "    " << temp << "_temp_path " << folder << "/" << temp << ";\n";
    conf << Replaced(serverBlock, "%PORT%", std::to_string(port)) << "}\n";
    return conf.str();
}

bool Accepts(uint16_t port) {
    const int fd = loopback::Connect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

bool NginxProcess::Available() { return ::access(kBinary, X_OK) == 0; }

NginxProcess::~NginxProcess() {
    // nginx must be gone before its folder is, since it still writes there.
    Stop();
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

std::string NginxProcess::ErrorLog() const { return FileText(folder_ + "/error.log"); }

std::string NginxProcess::AccessLog() const { return FileText(folder_ + "/access.log"); }

std::string NginxProcess::FileText(const std::string& path) {
    // A file that cannot be opened reads as empty text.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool NginxProcess::Start(const std::string& serverBlock, std::string& error) {
    // mkdtemp overwrites the six X characters in place, so afterwards the string holds the real
    // folder name.
    std::string pattern = (fs::temp_directory_path() / "framechat-nginx-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    // The port was free a moment ago; another process may take it first, so try a few.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (StartOnce(serverBlock, error)) return true;
    return false;
}

bool NginxProcess::StartOnce(const std::string& serverBlock, std::string& error) {
    port_ = FreePort();
    if (port_ == 0) {
        error = "no free port";
        return false;
    }
    const std::string confPath = folder_ + "/nginx.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(confPath) << Configuration(folder_, serverBlock, port_);
    // With the daemon off, nginx stays the forked child itself, so pid_ can be signalled and
    // waited for.
    std::vector<std::string> args = {kBinary, "-p", folder_ + "/", "-c", confPath, "-e", folder_ + "/error.log",
                                     "-g", "daemon off;"};
    // These pointers refer into args, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string outPath = folder_ + "/nginx.out";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        error = std::string("cannot start nginx: ") + std::strerror(errno);
        return false;
    }
    bool ended = false;
    const bool accepts = Eventually([&] {
        int status = 0;
        // Asked before the port is tried: once the child has ended, an answer there would come
        // from another process.
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || Accepts(port_);
    }, kStartLimit);
    if (ended) {
        // The child is already reaped, so Stop must not signal a number that may be reused.
        pid_ = -1;
        error = "nginx ended at start:\n" + ErrorLog();
        return false;
    }
    if (accepts) return true;
    error = "nginx did not accept connections in time:\n" + ErrorLog();
    Stop();
    return false;
}

void NginxProcess::Stop() {
    // kill with 0 or -1 would reach a whole group of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const bool ended = Eventually([&] {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // An error other than an interruption means there is no child left to wait for.
        return done == pid_ || (done < 0 && errno != EINTR);
    }, kStopLimit);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::optional<std::string> ServerBlockFromReadme(const std::string& readmePath, uint16_t framechatPort,
                                                 const std::string& readTimeout, std::string& error) {
    std::ifstream readme(readmePath);
    if (!readme) {
        error = "cannot read " + readmePath;
        return std::nullopt;
    }
    // The block is shown as an indented code block under the heading.
    std::string line;
    bool underHeading = false;
    bool inside = false;
    std::string block;
    bool closed = false;
    bool listened = false;
    bool passed = false;
    bool timed = false;
    while (std::getline(readme, line)) {
        if (!inside) {
            // A deeper heading such as "### " does not match, so it leaves the section open.
            if (line.starts_with("## ")) underHeading = line == "## Behind a reverse proxy";
            inside = underHeading && line == "    server {";
            if (inside) block += "server {\n";
            continue;
        }
        // Only a brace indented by exactly four spaces ends the block; those of nested locations
        // are deeper.
        if (line == "    }") {
            block += "}\n";
            closed = true;
            break;
        }
        std::string directive = line.size() > 4 ? line.substr(4) : std::string();
        // On a line of spaces alone the search gives npos; the min turns that into an empty rest,
        // where substr would throw.
        const std::string trimmed = directive.substr(std::min(directive.find_first_not_of(' '), directive.size()));
        const std::string indent = directive.substr(0, directive.size() - trimmed.size());
        // The test's listen line is plain HTTP, so the certificate settings go.
        if (trimmed.starts_with("ssl_")) continue;
        if (trimmed.starts_with("listen ")) {
            if (listened) continue;  // one port for the test, whatever the README listens on
            directive = indent + "listen 127.0.0.1:%PORT%;";
            listened = true;
        } else if (trimmed.starts_with("proxy_pass ")) {
            directive = indent + "proxy_pass http://127.0.0.1:" + std::to_string(framechatPort) + ";";
            passed = true;
        } else if (trimmed.starts_with("proxy_read_timeout ")) {
            // Counted as found even when an empty readTimeout drops the line and leaves nginx its
            // default.
            timed = true;
            if (readTimeout.empty()) continue;
            directive = indent + "proxy_read_timeout " + readTimeout + ";";
        }
        block += directive + "\n";
    }
    if (!closed || !listened || !passed || !timed) {
        error = "the README's nginx server block under \"## Behind a reverse proxy\" was not found whole, with its "
                "listen, proxy_pass and proxy_read_timeout lines";
        return std::nullopt;
    }
    return block;
}
