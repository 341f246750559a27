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
// The last field is the CPU time the tool itself used (user and system, all threads), so that a run
// can show whether the tool or the server was the limit.
//
// With --requests N the run ends after N requests (each thread its share), and no connection is
// started beyond them: with one connection the server sees exactly N, which is what a count of
// its system calls per request needs.
//
// Limits: loopback only; the run is bounded by its duration and a request cap per thread; a
// connection that makes no progress for kStallLimitMs is dropped and counted as a timeout.

#include "bench_net.h"
#include "bench_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/resource.h>

using namespace bench;

namespace {

constexpr int kMaxThreads = 64;
constexpr int kMaxConnections = 4096;
constexpr int kMaxSeconds = 600;
constexpr uint64_t kRequestCapPerThread = 100'000'000;
constexpr int64_t kStallLimitMs = 5000;

int64_t NowMs() { return NowNs() / 1'000'000; }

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
        ep_.Reset(epoll_create1(EPOLL_CLOEXEC));
        if (ep_.Get() < 0) {
            ++counts_.failed;
            return counts_;
        }
        for (size_t i = 0; i < slots_.size(); ++i) Start(i);
        epoll_event events[kMaxEvents];
        int64_t nextStallCheck = NowMs() + 1000;
        while (NowMs() < endMs_ && !Done()) {
            int n = epoll_wait(ep_.Get(), events, kMaxEvents, int(std::clamp<int64_t>(endMs_ - NowMs(), 0, 1000)));
            for (int e = 0; e < n; ++e) Step(events[e].data.u32);
            if (NowMs() >= nextStallCheck) {
                DropStalled();
                nextStallCheck = NowMs() + 1000;
            }
        }
        slots_.clear();
        ep_.Reset();
        return counts_;
    }

private:
    struct Slot {
        Fd fd;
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
        s.fd = TryConnect(o_.port);
        epoll_event ev{EPOLLOUT, {.u32 = uint32_t(i)}};
        if (s.fd.Get() < 0 || epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, s.fd.Get(), &ev) < 0) {
            // Counted and retried on the next stall check, so a refusing server cannot spin us.
            ++counts_.failed;
            s.fd.Reset();
            --started_;
        }
    }

    void Finish(size_t i, uint64_t Counts::*outcome) {
        ++(counts_.*outcome);
        slots_[i].fd.Reset();
        if (!Done()) Start(i);
    }

    void Step(size_t i) {
        Slot& s = slots_[i];
        if (s.fd.Get() < 0) return;
        s.lastProgressMs = NowMs();
        if (!s.sent) {
            // One small request on a fresh connection: the first send takes it whole.
            if (send(s.fd.Get(), request_.data(), request_.size(), MSG_NOSIGNAL) != ssize_t(request_.size()))
                return Finish(i, &Counts::failed);
            s.sent = true;
            epoll_event ev{EPOLLIN, {.u32 = uint32_t(i)}};
            epoll_ctl(ep_.Get(), EPOLL_CTL_MOD, s.fd.Get(), &ev);
            return;
        }
        char buf[16384];
        ssize_t n = recv(s.fd.Get(), buf, sizeof buf, 0);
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
            if (slots_[i].fd.Get() < 0 && !Done()) Start(i);
            else if (now - slots_[i].lastProgressMs > kStallLimitMs) Finish(i, &Counts::timeouts);
        }
    }

    const Options& o_;
    int64_t endMs_;
    uint64_t cap_;
    uint64_t started_ = 0;
    std::vector<Slot> slots_;
    std::string request_;
    Fd ep_;
    Counts counts_;
};

Options Parse(int argc, char** argv) {
    Options o;
    const char* usage =
        "usage: oneshot_load --port PORT --path /PAGE --body FILE [--threads T] "
        "[--connections C] [--seconds S] [--requests N]\n"
        "  loads 127.0.0.1:PORT; every reply must be 200 with FILE's bytes as its body\n";
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--path", Text(o.path)},
                  {"--body", FileBytes(o.body), kRequired},
                  {"--threads", Number(o.threads, 1, kMaxThreads)},
                  {"--connections", Number(o.connections, 1, kMaxConnections)},
                  {"--seconds", Number(o.seconds, 1, kMaxSeconds)},
                  {"--requests", Number<uint64_t>(o.requests, 0, UINT64_MAX)}},
                 usage);
    if (!o.path.starts_with('/') || o.connections < o.threads) ExitWithUsage(usage);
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
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const auto Seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::printf("requests/s %.2f ok %llu wrong %llu failed %llu timeouts %llu cpu_s %.2f\n",
                double(total.ok) / seconds, (unsigned long long)total.ok,
                (unsigned long long)total.wrong, (unsigned long long)total.failed,
                (unsigned long long)total.timeouts, Seconds(used.ru_utime) + Seconds(used.ru_stime));
    return 0;
}
