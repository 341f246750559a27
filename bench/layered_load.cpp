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
#include "bench_options.h"

#include <cstdio>

using namespace bench;

namespace {

constexpr int64_t kPostLimitNs = 60'000'000'000;
constexpr int kSettleMs = 100;  // for the server's CPU count to stop moving
constexpr int kMaxSettleSteps = 600;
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
    const std::string bare = Query("banner.html", SaysToAll(name, "hello"), KeyCookie(o.port, key));
    if (kb == 0) return {bare, 0};
    const size_t want = size_t(kb) * 1024, rest = bare.size() - 5;
    const size_t k = want > rest + 1 ? (want - rest - 1) / 5 : 1;
    return {Query("banner.html", SaysToAll(name, Layered(k)), KeyCookie(o.port, key)), k};
}

// CPU seconds once the count has stopped moving.
double SettledCpu(pid_t pid) {
    return Settled([pid] { return CpuSeconds(pid); }, kSettleMs, kMaxSettleSteps);
}

Options Parse(int argc, char** argv) {
    Options o;
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--pid", Number<pid_t>(o.pid, 1, INT32_MAX), kRequired},
                  {"--requests", Number(o.requests, 1, kMaxRequests)},
                  {"--sizes-kb", Numbers(o.sizesKb, 0, kMaxKb)}},
                 "usage: layered_load --port PORT --pid PID [--requests N] [--sizes-kb K,K,...]\n"
                 "  PORT, PID: a running framechat on 127.0.0.1, run with --post-rate 0\n");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    return RunTool("layered_load", [&] {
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
    });
}
