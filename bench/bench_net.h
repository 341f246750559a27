// What the benchmark programs share: monotonic time, errors that say what was received, an
// owned descriptor, loopback connects, bounded sends and reads, a runner that carries many
// one-shot requests or stream openings through a small window of connections at once, entering
// the room, which keeps each person's key for their streams and posts, a stream's body decoded
// as it arrives, the server's CPU and memory from /proc, and a floor's writer in a forked child.
// The stream's wire (its opening, the chat line, the chunk decoder) is stream_wire.h's.
//
// Limits: loopback only; every wait is bounded by a deadline the caller gives or by the
// constants below; a failure throws std::runtime_error with a message naming what was received.
#pragma once

#include "loopback.h"
#include "stream_wire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

constexpr int kConnectWindow = 32;          // well below the server's listen backlog
constexpr int kMaxEvents = 1024;
constexpr int64_t kSetupLimitNs = 180'000'000'000;  // registering or opening all streams
constexpr size_t kReplyCap = 1 << 20;

inline int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] inline void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

// Shows received bytes in an error message: control bytes escaped, long texts cut.
inline std::string Shown(std::string_view bytes) {
    constexpr size_t kShownCap = 300;
    std::string out;
    for (unsigned char c : bytes.substr(0, kShownCap)) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += char(c);
    }
    if (bytes.size() > kShownCap) out += "...";
    return "\"" + out + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) FailErrno("fcntl");
}

// Starts a connection without waiting for it, or holds none when the socket cannot be made; the
// caller waits for writability.
// `from`: the loopback address to connect from (127.0.0.2, say); empty: the system's.
inline Fd TryConnect(uint16_t port, const std::string& from = {}) {
    loopback::ConnectOptions options;
    options.nonBlocking = true;
    options.localAddress = from;
    return Fd(loopback::Connect(port, options));
}

inline Fd StartConnect(uint16_t port) {
    Fd fd = TryConnect(port);
    if (fd.Get() < 0) FailErrno("connect to 127.0.0.1:" + std::to_string(port));
    return fd;
}

// A blocking connect bounded by a send timeout; the socket is left non-blocking.
inline Fd ConnectNow(uint16_t port) {
    Fd fd(loopback::Connect(port));
    if (fd.Get() < 0) FailErrno("connect to 127.0.0.1:" + std::to_string(port));
    SetNonBlocking(fd.Get());
    return fd;
}

inline int RemainingMs(int64_t deadline) {
    int64_t left = deadline - NowNs();
    return left <= 0 ? 0 : int(std::min<int64_t>(left / 1'000'000 + 1, 60'000));
}

inline void SendAll(int fd, std::string_view data, int64_t deadline) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, RemainingMs(deadline)) == 0) Fail("send timed out");
        } else {
            FailErrno("send");
        }
    }
}

// Reads a one-shot reply until the server closes the connection.
inline std::string ReadUntilClosed(int fd, int64_t deadline) {
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, size_t(n));
            if (reply.size() > kReplyCap) Fail("reply larger than " + std::to_string(kReplyCap));
        } else if (n == 0) {
            return reply;
        } else if (errno == EAGAIN || errno == EINTR) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, RemainingMs(deadline)) == 0)
                Fail("the server did not close a one-shot reply; got " + Shown(reply));
        } else {
            FailErrno("recv");
        }
    }
}

// The opening of a server from before the opening's style: the same size, blanks for the style.
inline std::string EarlierStreamOpening() {
    return std::string(wire::kStreamHeader).append(wire::kBodyTag).append(200, ' ').append("\r\n");
}

// Runs N requests against the server, at most kConnectWindow at a time. A one-shot exchange
// ends when the server closes; a stream exchange ends once the whole opening (the current one or
// the earlier one, of the same size, so that an earlier build can be measured beside this one)
// has arrived, and leaves what follows it unread. Each
// finished exchange is handed to `keep(user, socket, reply)`; a one-shot's socket is closed.
class Exchanges {
public:
    enum class Kind { OneShot, Stream };

    Exchanges(uint16_t port, Kind kind)
        : port_(port), kind_(kind), openings_{wire::kStreamOpening, EarlierStreamOpening()} {}

    template <class RequestFor, class Keep>
    void Run(int count, RequestFor requestFor, Keep keep) {
        Fd ep(epoll_create1(EPOLL_CLOEXEC));
        if (ep.Get() < 0) FailErrno("epoll_create1");
        std::vector<Slot> slots(kConnectWindow);
        int started = 0, finished = 0;
        const int64_t deadline = NowNs() + kSetupLimitNs;
        auto start = [&](Slot& s, uint32_t slotIndex) {
            s = Slot{};
            s.user = started++;
            s.fd = StartConnect(port_);
            s.request = requestFor(s.user);
            epoll_event ev{EPOLLOUT, {.u32 = slotIndex}};
            if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, s.fd.Get(), &ev) < 0) FailErrno("epoll_ctl");
        };
        for (uint32_t i = 0; i < slots.size() && started < count; ++i) start(slots[i], i);
        epoll_event events[kMaxEvents];
        while (finished < count) {
            if (NowNs() > deadline) Fail(Progress(finished, count) + ": time limit reached");
            int n = epoll_wait(ep.Get(), events, kMaxEvents, RemainingMs(deadline));
            if (n < 0 && errno != EINTR) FailErrno("epoll_wait");
            for (int e = 0; e < n; ++e) {
                uint32_t slotIndex = events[e].data.u32;
                Slot& s = slots[slotIndex];
                if (!Step(s, slotIndex, ep.Get(), deadline)) continue;
                ++finished;
                epoll_ctl(ep.Get(), EPOLL_CTL_DEL, s.fd.Get(), nullptr);
                if (kind_ == Kind::OneShot) s.fd.Reset();
                keep(s.user, std::move(s.fd), std::move(s.reply));
                s.fd.Reset();
                if (started < count) start(s, slotIndex);
            }
        }
    }

private:
    struct Slot {
        Fd fd;
        int user = 0;
        std::string request;
        bool connected = false;
        std::string reply;
    };

    std::string Progress(int finished, int count) const {
        return std::string(kind_ == Kind::Stream ? "opening streams" : "registering") + " (" +
               std::to_string(finished) + " of " + std::to_string(count) + " done)";
    }

    // Moves one exchange on; true once it is complete.
    bool Step(Slot& s, uint32_t slotIndex, int ep, int64_t deadline) {
        const std::string who = "user " + std::to_string(s.user);
        if (!s.connected) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                Fail(who + ": connect to 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(err));
            s.connected = true;
            SendAll(s.fd.Get(), s.request, deadline);
            epoll_event ev{EPOLLIN, {.u32 = slotIndex}};
            if (epoll_ctl(ep, EPOLL_CTL_MOD, s.fd.Get(), &ev) < 0) FailErrno("epoll_ctl");
        }
        return Receive(s, who);
    }

    bool Receive(Slot& s, const std::string& who) {
        char buf[4096];
        for (;;) {
            // A stream's opening is read to its end and no further: what follows it (a marker,
            // the history) is the stream's body, which its reader decodes.
            const size_t want = kind_ == Kind::Stream
                                    ? std::min(sizeof buf, openings_.front().size() - std::min(openings_.front().size(), s.reply.size()))
                                    : sizeof buf;
            ssize_t n = recv(s.fd.Get(), buf, std::max<size_t>(want, 1), 0);
            if (n > 0) {
                s.reply.append(buf, size_t(n));
                if (s.reply.size() > kReplyCap) Fail(who + ": reply too large");
                if (kind_ == Kind::Stream) {
                    const std::string* opening = OpeningStartingAs(s.reply);
                    if (!opening)
                        Fail(who + ": stream opening differs from the expected one; got " +
                             Shown(s.reply));
                    if (s.reply.size() == opening->size()) return true;
                }
            } else if (n == 0) {
                if (kind_ == Kind::Stream)
                    Fail(who + ": the server closed the stream; got " + Shown(s.reply));
                if (s.reply.rfind("HTTP/1.1 200 ", 0) != 0)
                    Fail(who + ": registration not answered with 200; got " + Shown(s.reply));
                return true;
            } else if (errno == EAGAIN || errno == EINTR) {
                return false;
            } else {
                FailErrno(who + ": recv");
            }
        }
    }

    // The opening that `reply` is the start of, or null; a reply longer than it is no start.
    const std::string* OpeningStartingAs(const std::string& reply) const {
        for (const std::string& opening : openings_)
            if (reply.size() <= opening.size() && opening.compare(0, reply.size(), reply) == 0) return &opening;
        // Another build's opening: the same header and body tag, and a padding of the same size
        // that holds another style.
        const std::string& current = openings_.front();
        const size_t head = wire::kStreamHeader.size() + wire::kBodyTag.size();
        const size_t compared = std::min(reply.size(), head);
        if (reply.size() <= current.size() && current.compare(0, compared, reply, 0, compared) == 0) return &current;
        return nullptr;
    }

    uint16_t port_;
    Kind kind_;
    std::vector<std::string> openings_;
};

// A GET of `page` with `params`, as from one of the room's own pages; `headers` are whole header
// lines (each ending in CRLF).
inline std::string Query(const std::string& page, const std::string& params, std::string_view headers = {}) {
    return "GET /" + page + "?" + params + " HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://127.0.0.1/\r\n" +
           std::string(headers) + "\r\n";
}

// The query of a post of `says` to everyone under `name`.
inline std::string SaysToAll(const std::string& name, const std::string& says) {
    return "USER=" + name + "&ACTION=says&WHOTO=all&SAYS=" + says;
}

// The room's key cookie is named after its port, so rooms on two ports of one host keep apart.
inline std::string KeyCookieName(uint16_t port) { return "framechat_" + std::to_string(port); }

// The header line that makes a request the person's own; none for an empty key (a server that
// gives no keys).
inline std::string KeyCookie(uint16_t port, std::string_view key) {
    return key.empty() ? std::string() : "Cookie: " + KeyCookieName(port) + "=" + std::string(key) + "\r\n";
}

// The key an entry reply gives (the first of its key cookie's keys), or "" when its header holds
// no key cookie.
inline std::string KeyOfEntry(std::string_view reply, uint16_t port) {
    constexpr size_t kKeyHexDigits = 32;
    const std::string_view header = reply.substr(0, reply.find("\r\n\r\n"));
    const std::string start = "\r\nSet-Cookie: " + KeyCookieName(port) + "=";
    const size_t at = header.find(start);
    if (at == std::string_view::npos) return "";
    const std::string_view key = header.substr(at + start.size(), kKeyHexDigits);
    if (key.size() != kKeyHexDigits ||
        !std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
        Fail("a malformed key cookie in " + Shown(header));
    return std::string(key);
}

// Whether an entry reply must carry a key: a server from before keys were given carries none.
enum class Keys { Required, IfGiven };

// Enters `count` people (their names from nameFor(u)) and returns each one's key, in order; a
// reply without a key fails the run unless `keys` is IfGiven, and then its key is "".
template <class NameFor>
std::vector<std::string> Enter(uint16_t port, int count, NameFor nameFor, Keys keys = Keys::Required) {
    std::vector<std::string> got(static_cast<size_t>(count));
    Exchanges(port, Exchanges::Kind::OneShot)
        .Run(count, [&](int u) { return Query("frames.html", "USER=" + nameFor(u) + "&SAYS="); },
             [&](int u, Fd, const std::string& reply) {
                 got[size_t(u)] = KeyOfEntry(reply, port);
                 if (got[size_t(u)].empty() && keys == Keys::Required)
                     Fail("user " + std::to_string(u) + ": entry gave no key; got " + Shown(reply));
             });
    return got;
}

// Opens one stream with `request` and returns its connection, the opening read.
inline Fd OpenStream(uint16_t port, const std::string& request) {
    Fd got;
    Exchanges(port, Exchanges::Kind::Stream)
        .Run(1, [&](int) { return request; }, [&](int, Fd fd, const std::string&) { got = std::move(fd); });
    return got;
}

// A stream's chunked body past its opening, decoded as it arrives. A framing fault fails the
// run, and so does the last chunk: the server ended a stream that a benchmark keeps open.
class StreamBody {
public:
    explicit StreamBody(std::string who = "the stream") : who_(std::move(who)) {}

    // Hands each run of the payload in `data` to `payload(std::string_view)`.
    template <class Payload>
    void Take(std::string_view data, Payload&& payload) {
        if (!decoder_.Take(data, payload)) Fail(who_ + ": " + decoder_.Fault() + " (framing)");
        if (decoder_.LastChunk()) Fail(who_ + ": the stream ended with its last chunk");
    }

    const std::string& Who() const { return who_; }

private:
    std::string who_;
    wire::ChunkDecoder decoder_{wire::kLeftAfterOpening};
};

// Raises the soft open-files limit to the hard one; fails when `needed` descriptors do not fit.
inline void RaiseOpenFilesLimit(long needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != RLIM_INFINITY && rlim_t(needed) > lim.rlim_cur)
        Fail(std::to_string(needed) + " open files needed; the limit is " + std::to_string(lim.rlim_cur));
}

// The CPU time all of the process's threads have used, in nanoseconds, from each thread's
// /proc/PID/task/TID/schedstat: exact, where /proc/PID/stat counts in clock ticks. A thread that
// has ended is no longer counted, so it suits a server whose threads live as long as it does.
// -1 when the process is gone.
inline int64_t CpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir) return -1;
    int64_t total = 0;
    while (const dirent* task = readdir(dir.get())) {
        if (task->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + task->d_name + "/schedstat");
        long long ns = 0;
        if (stat >> ns) total += ns;
    }
    return total;
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM), or -1 when the process is gone.
inline long StatusKb(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// The process's resident memory in kB; fails when it is gone.
inline long VmRssKb(pid_t pid) {
    const long kb = StatusKb(pid, "VmRSS");
    if (kb < 0) Fail("no VmRSS for process " + std::to_string(pid) + " (is it running?)");
    return kb;
}

// The process's user and system CPU seconds from /proc/PID/stat, in clock ticks; {-1, -1} when it
// is gone.
inline std::pair<double, double> UserAndSystemSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return {-1, -1};
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return {-1, -1};  // fields 14 and 15 of the line: utime, stime
    const double hz = double(sysconf(_SC_CLK_TCK));
    return {double(std::stoll(fields[11])) / hz, double(std::stoll(fields[12])) / hz};
}

// User plus system CPU seconds the process has used, from /proc/PID/stat; -1 when it is gone.
inline double CpuSeconds(pid_t pid) {
    const auto [user, system] = UserAndSystemSeconds(pid);
    return user < 0 ? -1 : user + system;
}

// A CPU count of the server (CpuNs, CpuSeconds) once it has stopped moving: read every
// `settleMs` until two readings agree, `most` times at the most.
template <class Read>
auto Settled(Read read, int settleMs, int most) {
    auto last = read();
    for (int i = 0; i < most; ++i) {
        poll(nullptr, 0, settleMs);
        const auto now = read();
        if (now < 0) Fail("the server process is gone");
        if (now == last) break;
        last = now;
    }
    return last;
}

// One request on a fresh connection, read to the server's close; never throws. The reply is
// kept up to `cap` bytes (more counts as failed), `bytes` counts all that arrived.
struct OneShotResult {
    enum Outcome { kOk, kFailed, kTimedOut } outcome = kFailed;
    std::string reply;
    size_t bytes = 0;
};

inline OneShotResult OneShot(uint16_t port, std::string_view request, int64_t limitNs,
                             size_t cap = kReplyCap, const std::string& from = {}) {
    OneShotResult r;
    const int64_t deadline = NowNs() + limitNs;
    Fd fd = TryConnect(port, from);
    if (fd.Get() < 0) return r;
    auto wait = [&](short what) {
        pollfd p{fd.Get(), what, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n == 0 || NowNs() > deadline) r.outcome = OneShotResult::kTimedOut;
        return n > 0;
    };
    if (!wait(POLLOUT)) return r;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return r;
    while (!request.empty()) {
        ssize_t n = send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n > 0) request.remove_prefix(size_t(n));
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait(POLLOUT)) return r;
        } else return r;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes += size_t(n);
            if (r.bytes > cap) return r;
            r.reply.append(buf, size_t(n));
        } else if (n == 0) {
            r.outcome = OneShotResult::kOk;
            return r;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait(POLLIN)) return r;
        } else {
            return r;
        }
    }
}

// Latency samples in milliseconds, read by nearest rank.
struct Samples {
    std::vector<double> ms;
    double Quantile(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        size_t rank = size_t(q * double(s.size()) + 0.999999);
        return s[std::clamp<size_t>(rank, 1, s.size()) - 1];
    }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// A listening socket on 127.0.0.1, on a port the kernel picks.
inline Fd ListenOnLoopback(uint16_t& port) {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listener.Get() < 0 || bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        listen(listener.Get(), 4096) < 0 || getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) < 0)
        FailErrno("floor: listen on 127.0.0.1");
    port = ntohs(a.sin_port);
    return listener;
}

// The floor's writing side, in a forked child: it accepts `streams` connections to Port(), then
// runs `writer(peers, go, report)`, which takes its orders from the pipe `go` (Order) and writes
// its figures into `report` (Report) until the parent closes `go` (Finish). The child owns the
// peers, so the parent holds only its own ends; a child that fails says so under the tool's name
// and exits 1, and a floor dropped unfinished kills its child.
class FloorChild {
public:
    using Writer = std::function<void(const std::vector<Fd>& peers, int go, int report)>;

    FloorChild(const char* tool, int streams, const Writer& writer) {
        Fd listener = ListenOnLoopback(port_);
        int goPipe[2], reportPipe[2];
        if (pipe2(goPipe, O_CLOEXEC) < 0 || pipe2(reportPipe, O_CLOEXEC) < 0) FailErrno("pipe");
        std::fflush(nullptr);
        child_ = fork();
        if (child_ < 0) FailErrno("fork");
        if (child_ == 0) {
            close(goPipe[1]);
            close(reportPipe[0]);
            RunChild(tool, listener.Get(), streams, writer, goPipe[0], reportPipe[1]);
        }
        close(goPipe[0]);
        close(reportPipe[1]);
        go_.Reset(goPipe[1]);
        report_.Reset(reportPipe[0]);
    }
    FloorChild(const FloorChild&) = delete;
    FloorChild& operator=(const FloorChild&) = delete;
    ~FloorChild() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }

    uint16_t Port() const { return port_; }

    void Order(int post) {
        if (write(go_.Get(), &post, sizeof post) != sizeof post) FailErrno("floor: pipe");
    }

    // The next figure the writer reported, waited for at most `limitNs`.
    template <class Figure>
    Figure Report(int64_t limitNs) {
        Figure figure{};
        pollfd p{report_.Get(), POLLIN, 0};
        if (poll(&p, 1, int(limitNs / 1'000'000)) <= 0 || read(report_.Get(), &figure, sizeof figure) != sizeof figure)
            Fail("floor: the writer did not report");
        return figure;
    }

    // Tells the writer that no more orders come.
    void CloseOrders() { go_.Reset(); }

    // Waits for the writer to end; fails unless it ended well.
    void Finish() {
        CloseOrders();
        int status = 0;
        waitpid(std::exchange(child_, 0), &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("floor: the writer failed");
    }

private:
    [[noreturn]] static void RunChild(const char* tool, int listener, int streams, const Writer& writer, int go,
                                      int report) {
        try {
            std::vector<Fd> peers;
            peers.reserve(size_t(streams));
            const int64_t deadline = NowNs() + kSetupLimitNs;
            while (int(peers.size()) < streams) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, RemainingMs(deadline)) <= 0) Fail("floor: accept timed out");
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) FailErrno("floor: accept");
                peers.emplace_back(fd);
            }
            writer(peers, go, report);
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", tool, e.what());
            _exit(1);
        }
    }

    uint16_t port_ = 0;
    pid_t child_ = 0;
    Fd go_, report_;
};

// Runs a tool's work: a closed peer is an error of a send, not a signal, and a failure is said
// on standard error under the tool's name, with status 1.
inline int RunTool(const char* tool, const std::function<void()>& work) {
    signal(SIGPIPE, SIG_IGN);
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        return 1;
    }
    return 0;
}

}  // namespace bench
