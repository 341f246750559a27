// Layered escapes: the server's CPU time per post whose SAYS value is "%", then "25" k times, then
// k copies of "%25", a value that unwraps one layer of escapes each time it is decoded again, so a
// decoder that decodes until nothing changes does work that grows with the square of its size.
// For each request size asked for (in KB; 0 is a plain short post, the floor) it enters one
// person, sends --requests such posts one after another, each to the server's close, waits for
// the server to go idle and reads its user plus system CPU from /proc/PID/stat. Prints one
// tab-separated "result" line per size: the request's bytes, k, the posts sent and the CPU ms
// per post.
//
// Against a running framechat on a loopback port, with no limit on posts (--post-rate 0), since
// a limited post is answered before its text is read. A server that gives no keys is posted to
// without one. Limits: loopback only; every post has a time limit; a reply that is not 200 ends
// the run. CPU is counted in the kernel's ticks (10 ms), so a size goes on past --requests until
// its posts have used a second of CPU or kLongestNs has passed.

#include "bench_net.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace bench;

namespace {

constexpr int64_t kPostLimitNs = 60'000'000'000;
constexpr int kSettleMs = 100;  // for the server's CPU count to stop moving
constexpr int kMaxRequests = 10'000;
constexpr int kMaxKb = 1024;
constexpr double kMinCpuS = 1.0;              // 100 ticks: the figure to about 1 %
constexpr int64_t kLongestNs = 20'000'000'000;  // past --requests, for a size the server barely feels

struct Options {
    uint16_t port = 0;
    pid_t pid = 0;
    int requests = 50;
    std::vector<int> sizesKb = {0, 4, 8, 16, 32};
};

// "%" + "25" x k + "%25" x k.
std::string Layered(size_t k) {
    std::string v = "%";
    for (size_t i = 0; i < k; ++i) v += "25";
    for (size_t i = 0; i < k; ++i) v += "%25";
    return v;
}

// The post of about `kb` KB, and its k; a plain "hello" for 0.
std::pair<std::string, size_t> LayeredPost(const Options& o, const std::string& name, const std::string& key, int kb) {
    const std::string params = "USER=" + name + "&ACTION=says&WHOTO=all&SAYS=";
    const std::string bare = Query("banner.html", params + "hello", KeyCookie(o.port, key));
    if (kb == 0) return {bare, 0};
    const size_t want = size_t(kb) * 1024, rest = bare.size() - 5;
    const size_t k = want > rest + 1 ? (want - rest - 1) / 5 : 1;
    return {Query("banner.html", params + Layered(k), KeyCookie(o.port, key)), k};
}

// CPU seconds once the count has stopped moving.
double SettledCpu(pid_t pid) {
    double last = CpuSeconds(pid);
    for (;;) {
        poll(nullptr, 0, kSettleMs);
        const double now = CpuSeconds(pid);
        if (now < 0) Fail("the server process is gone");
        if (now == last) return now;
        last = now;
    }
}

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: layered_load --port PORT --pid PID [--requests N] [--sizes-kb K,K,...]\n"
                         "  PORT, PID: a running framechat on 127.0.0.1, run with --post-rate 0\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port") o.port = uint16_t(std::atoi(value));
        else if (key == "--pid") o.pid = pid_t(std::atoi(value));
        else if (key == "--requests") o.requests = std::atoi(value);
        else if (key == "--sizes-kb") {
            o.sizesKb.clear();
            std::stringstream list(value);
            for (std::string s; std::getline(list, s, ',');) o.sizesKb.push_back(std::atoi(s.c_str()));
        } else Usage();
    }
    if (argc % 2 == 0 || o.port == 0 || o.pid <= 0 || o.requests < 1 || o.requests > kMaxRequests ||
        o.sizesKb.empty() || std::any_of(o.sizesKb.begin(), o.sizesKb.end(), [](int k) { return k < 0 || k > kMaxKb; }))
        Usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    try {
        const std::string name = "layered";
        const std::string key = Enter(o.port, 1, [&](int) { return name; }, Keys::IfGiven)[0];
        for (int kb : o.sizesKb) {
            const auto [request, k] = LayeredPost(o, name, key, kb);
            const double before = SettledCpu(o.pid);
            const int64_t longest = NowNs() + kLongestNs;
            int sent = 0;
            // Cheap posts go on past --requests until the count is worth kMinCpuS of ticks.
            while (sent < o.requests || (CpuSeconds(o.pid) - before < kMinCpuS && NowNs() < longest)) {
                OneShotResult r = OneShot(o.port, request, kPostLimitNs);
                if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 200 "))
                    Fail("post of " + std::to_string(request.size()) + " bytes not answered with 200; got " +
                         Shown(r.reply));
                ++sent;
            }
            const double ms = (SettledCpu(o.pid) - before) * 1e3 / sent;
            std::printf("result\t%zu\t%zu\t%d\t%.4f\n", request.size(), k, sent, ms);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "layered_load: %s\n", e.what());
        return 1;
    }
    return 0;
}
