// One-shot load generator: keeps C connections busy against one loopback HTTP server, each
// sending one GET with "Connection: close" and reading the reply until the server closes, then
// starting over, for a fixed time. Prints requests per second of complete, correct replies.
//
// Why not wrk alone: wrk counts a reply whose body ends at the close (no Content-Length) as a read
// error and then opens a second connection that it drops at once, so such a server is loaded
// with two connections per request and measured at well under half its rate. Here every server
// is read to its close alike, and a reply counts only when it is 200 with the expected body
// (Content-Length, when present, must match too).
//
// With --requests N the run ends after N requests (each thread its share), and no connection is
// started beyond them: with one connection the server sees exactly N, which is what a count of
// its system calls per request needs.
//
// Limits: loopback only; the run is bounded by its duration and a request cap per thread; a
// connection that makes no progress for kStallLimitMs is dropped and counted as a timeout.

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxThreads = 64;
constexpr int kMaxConnections = 4096;
constexpr int kMaxSeconds = 600;
constexpr uint64_t kRequestCapPerThread = 100'000'000;
constexpr int64_t kStallLimitMs = 5000;
constexpr size_t kReplyCap = 1 << 20;
constexpr int kMaxEvents = 256;

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

struct Options {
    uint16_t port = 0;
    std::string path = "/";
    std::string body;  // the body every reply must carry
    int threads = 2;
    int connections = 32;
    int seconds = 10;
    uint64_t requests = 0;  // 0: as many as the time allows
};

struct Counts {
    uint64_t ok = 0;
    uint64_t wrong = 0;     // not 200, or another body
    uint64_t failed = 0;    // connect, send or receive failed
    uint64_t timeouts = 0;  // no progress for kStallLimitMs
};

// True when the reply is "200" with the expected body and, when it names one, a matching length.
bool ReplyIsRight(std::string_view reply, std::string_view body) {
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos || end < 12 || !reply.starts_with("HTTP/1.") ||
        reply.substr(8, 5) != " 200 ")
        return false;
    std::string_view head = reply.substr(0, end), got = reply.substr(end + 4);
    if (got != body) return false;
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ||
           std::strtoull(lower.c_str() + at + 17, nullptr, 10) == body.size();
}

class Worker {
public:
    Worker(const Options& o, int connections, int64_t endMs, uint64_t cap)
        : o_(o), endMs_(endMs), cap_(cap), slots_(size_t(connections)),
          request_("GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {}

    Counts Run() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            ++counts_.failed;
            return counts_;
        }
        for (size_t i = 0; i < slots_.size(); ++i) Start(i);
        epoll_event events[kMaxEvents];
        int64_t nextStallCheck = NowMs() + 1000;
        while (NowMs() < endMs_ && !Done()) {
            int n = epoll_wait(ep_, events, kMaxEvents, int(std::clamp<int64_t>(endMs_ - NowMs(), 0, 1000)));
            for (int e = 0; e < n; ++e) Step(events[e].data.u32);
            if (NowMs() >= nextStallCheck) {
                DropStalled();
                nextStallCheck = NowMs() + 1000;
            }
        }
        for (Slot& s : slots_)
            if (s.fd >= 0) close(s.fd);
        close(ep_);
        return counts_;
    }

private:
    struct Slot {
        int fd = -1;
        bool sent = false;
        std::string reply;
        int64_t lastProgressMs = 0;
    };

    bool Done() const {
        return counts_.ok + counts_.wrong + counts_.failed + counts_.timeouts >= cap_;
    }

    void Start(size_t i) {
        Slot& s = slots_[i];
        if (started_ >= cap_) return;
        ++started_;
        s.sent = false;
        s.reply.clear();
        s.lastProgressMs = NowMs();
        loopback::ConnectOptions connecting;
        connecting.nonBlocking = true;
        s.fd = loopback::Connect(uint16_t(o_.port), connecting);
        epoll_event ev{EPOLLOUT, {.u32 = uint32_t(i)}};
        if (s.fd < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) < 0) {
            // Counted and retried on the next stall check, so a refusing server cannot spin us.
            ++counts_.failed;
            if (s.fd >= 0) close(s.fd);
            s.fd = -1;
            --started_;
        }
    }

    void Finish(size_t i, uint64_t Counts::*outcome) {
        ++(counts_.*outcome);
        close(slots_[i].fd);
        slots_[i].fd = -1;
        if (!Done()) Start(i);
    }

    void Step(size_t i) {
        Slot& s = slots_[i];
        if (s.fd < 0) return;
        s.lastProgressMs = NowMs();
        if (!s.sent) {
            // One small request on a fresh connection: the first send takes it whole.
            if (send(s.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != ssize_t(request_.size()))
                return Finish(i, &Counts::failed);
            s.sent = true;
            epoll_event ev{EPOLLIN, {.u32 = uint32_t(i)}};
            epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
            return;
        }
        char buf[16384];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            s.reply.append(buf, size_t(n));
            if (s.reply.size() > kReplyCap) Finish(i, &Counts::wrong);
        } else if (n == 0) {
            Finish(i, ReplyIsRight(s.reply, o_.body) ? &Counts::ok : &Counts::wrong);
        } else if (errno != EAGAIN && errno != EINTR) {
            Finish(i, &Counts::failed);
        }
    }

    void DropStalled() {
        const int64_t now = NowMs();
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].fd < 0 && !Done()) Start(i);
            else if (now - slots_[i].lastProgressMs > kStallLimitMs) Finish(i, &Counts::timeouts);
        }
    }

    const Options& o_;
    int64_t endMs_;
    uint64_t cap_;
    uint64_t started_ = 0;
    std::vector<Slot> slots_;
    std::string request_;
    int ep_ = -1;
    Counts counts_;
};

bool ReadFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: oneshot_load --port PORT --path /PAGE --body FILE [--threads T] "
                 "[--connections C] [--seconds S] [--requests N]\n"
                 "  loads 127.0.0.1:PORT; every reply must be 200 with FILE's bytes as its body\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    bool haveBody = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port") o.port = uint16_t(std::atoi(value));
        else if (key == "--path") o.path = value;
        else if (key == "--body") haveBody = ReadFile(value, o.body);
        else if (key == "--threads") o.threads = std::atoi(value);
        else if (key == "--connections") o.connections = std::atoi(value);
        else if (key == "--seconds") o.seconds = std::atoi(value);
        else if (key == "--requests") o.requests = std::strtoull(value, nullptr, 10);
        else Usage();
    }
    if (argc % 2 == 0 || o.port == 0 || !haveBody || o.path.empty() || o.path[0] != '/' ||
        o.threads < 1 || o.threads > kMaxThreads || o.connections < o.threads ||
        o.connections > kMaxConnections || o.seconds < 1 || o.seconds > kMaxSeconds)
        Usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    const int64_t startMs = NowMs(), endMs = startMs + int64_t(o.seconds) * 1000;
    std::vector<Counts> results(size_t(o.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        uint64_t cap = o.requests == 0 ? kRequestCapPerThread
                                       : o.requests / uint64_t(o.threads) + (uint64_t(t) < o.requests % uint64_t(o.threads) ? 1 : 0);
        threads.emplace_back([&, t, share, cap] { results[size_t(t)] = Worker(o, share, endMs, cap).Run(); });
    }
    for (auto& t : threads) t.join();
    Counts total;
    for (const Counts& c : results) {
        total.ok += c.ok;
        total.wrong += c.wrong;
        total.failed += c.failed;
        total.timeouts += c.timeouts;
    }
    const double seconds = double(NowMs() - startMs) / 1000.0;
    std::printf("requests/s %.2f ok %llu wrong %llu failed %llu timeouts %llu\n",
                double(total.ok) / seconds, (unsigned long long)total.ok,
                (unsigned long long)total.wrong, (unsigned long long)total.failed,
                (unsigned long long)total.timeouts);
    return 0;
}
