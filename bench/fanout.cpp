// Fan-out benchmark: how long one chat post takes to reach the last of N open streams, against
// the floor of this machine, and how much server memory each open stream costs.
//
// Against a running framechat on a loopback port it registers N users, opens their N streams and
// reads the server's VmRSS before and after. It then posts lines one at a time, each timed from
// just before the post's send to the moment the last stream holds the whole line; with --reply
// status as the page's script posts (REPLY=status: "204 No Content", no banner before the line).
// A server that gives no keys (one from before keys) is entered and posted to without them, and
// answers every post with the banner. The floor is
// the same line written by this program itself into N loopback connections in a plain loop of
// send() calls (in a forked child), timed from just before the first send to the last arrival,
// read by the same epoll loop. Framechat's streams are closed before the floor's are opened, so
// neither process needs more than N + a few descriptors.
//
// With --busy-rate R, the room is busy instead: for --busy-seconds S, posts are started on a
// schedule of R a second by kBusyPosters posters in turn, each as the next person, whatever the
// replies do (as people do not wait for each other), and each is timed from its request to the
// moment the last stream holds its line; no floor is measured then.
//
// Limits: loopback only; every phase has a count and a time limit, and any failure ends the run
// with a message that says what was received. One reading thread: the reading side is part of
// both figures alike, which is why the ratio is the figure to trust on a busy machine.

#include "bench_net.h"
#include "bench_options.h"
#include "chat/time_text.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultPosts = 20;
constexpr int kMaxPosts = 1000;
constexpr int kMaxStreams = 30000;
constexpr int kSpareDescriptors = 32;       // listener, epoll, pipes, the post's socket
constexpr int64_t kLineLimitNs = 20'000'000'000;    // one line reaching every stream
constexpr int64_t kReplyLimitNs = 10'000'000'000;   // one one-shot reply
constexpr int kSettleMs = 5;  // lets the server accept the post's connection before timing
constexpr const char* kPoster = "0";  // users are named PREFIX + number; the first one posts
constexpr int kBusyPosters = 32;      // posts in flight at most: enough for a server that keeps up
constexpr int kMaxBusySeconds = 600;

using namespace bench;

std::string Says(int post) { return "hello" + std::to_string(post); }

// The line of a post as it must arrive, whatever its time of day and its number.
struct LineShape {
    std::string_view prefix = wire::kLineStart;
    std::string tail;  // from the closing parenthesis of the time to the end
    size_t maxSize = 0;

    LineShape(const std::string& poster, int post)
        : tail(wire::ChatLine({}, poster, "says", "all", Says(post)).substr(wire::kLineStart.size())),
          // the time text is at most 8 characters, the number's marker at most 32
          maxSize(prefix.size() + 8 + tail.size() + 32) {}

    // The line without its number's marker, or as it came when it has none.
    static std::string_view Unmarked(std::string_view got) {
        const auto marked = wire::SplitLineMark(got);
        return marked ? marked->second : got;
    }
};

// The reading side of both figures: one epoll loop over every client socket, waiting until
// each one holds the whole line. Returns the time the last one completed.
class LineReader {
public:
    LineReader() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
        if (ep_.Get() < 0) FailErrno("epoll_create1");
    }

    void Add(Fd fd) {
        epoll_event ev{EPOLLIN, {.u32 = uint32_t(fds_.size())}};
        if (epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) < 0) FailErrno("epoll_ctl");
        fds_.push_back(std::move(fd));
        got_.emplace_back();
        got_.back().reserve(128);
        done_.push_back(false);
    }

    size_t Size() const { return fds_.size(); }

    // Hands the streams over, emptied here.
    std::vector<Fd> TakeAll() {
        std::vector<Fd> fds = std::move(fds_);
        CloseAll();
        return fds;
    }

    void CloseAll() {
        fds_.clear();
        got_.clear();
        done_.clear();
    }

    // A marker for the page's script ("<!--people:...-->" CR LF, after the list changed) may come
    // before the line; it is no part of it.
    static void DropScriptMarkers(std::string& got) {
        while (got.starts_with("<!--") && !got.starts_with(wire::kLineMarkStart)) {
            const size_t end = got.find("-->\r\n");
            if (end == std::string::npos) return;
            got.erase(0, end + 5);
        }
    }

    int64_t WaitForLine(const LineShape& shape) {
        for (auto& g : got_) g.clear();
        std::fill(done_.begin(), done_.end(), false);
        const int64_t deadline = NowNs() + kLineLimitNs;
        const size_t wakeupCap = fds_.size() * 64 + 1000;
        size_t complete = 0;
        epoll_event events[kMaxEvents];
        char buf[4096];
        for (size_t wakeups = 0; complete < fds_.size(); ++wakeups) {
            if (wakeups > wakeupCap || NowNs() > deadline)
                Fail("the line reached " + std::to_string(complete) + " of " +
                     std::to_string(fds_.size()) + " streams in time" + FirstMissing());
            int n = epoll_wait(ep_.Get(), events, kMaxEvents, RemainingMs(deadline));
            if (n < 0 && errno != EINTR) FailErrno("epoll_wait");
            for (int e = 0; e < n; ++e) {
                uint32_t i = events[e].data.u32;
                ssize_t r = recv(fds_[i].Get(), buf, sizeof buf, 0);
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r < 0) FailErrno("stream " + std::to_string(i) + ": recv");
                if (r == 0)
                    Fail("stream " + std::to_string(i) + " closed by its writer; it had " +
                         Shown(got_[i]));
                std::string& g = got_[i];
                g.append(buf, size_t(r));
                DropScriptMarkers(g);
                if (done_[i] || g.size() > shape.maxSize)
                    Fail("stream " + std::to_string(i) + " got more than one line: " + Shown(g));
                if (g.size() >= shape.tail.size() + shape.prefix.size() &&
                    g.ends_with(shape.tail)) {
                    if (!LineShape::Unmarked(g).starts_with(shape.prefix))
                        Fail("stream " + std::to_string(i) + " got an unexpected line: " +
                             Shown(g));
                    done_[i] = true;
                    if (++complete == fds_.size()) return NowNs();
                }
            }
        }
        return NowNs();
    }

private:
    std::string FirstMissing() const {
        for (size_t i = 0; i < done_.size(); ++i)
            if (!done_[i]) return "; stream " + std::to_string(i) + " had " + Shown(got_[i]);
        return "";
    }

    Fd ep_;
    std::vector<Fd> fds_;
    std::vector<std::string> got_;
    std::vector<bool> done_;
};

// The memory figures are only as good as the process they read: warn when it is not framechat
// (a shell in between, say).
void CheckServerProcess(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    if (std::getline(status, line) && line.find("framechat") == std::string::npos)
        std::fprintf(stderr, "fanout: warning: process %d is not framechat (%s)\n", int(pid),
                     line.c_str());
}

struct Options {
    uint16_t port = 0;
    pid_t pid = 0;
    int streams = 0;
    int posts = kDefaultPosts;
    std::string prefix;
    bool statusReply = false;
    double busyRate = 0;  // posts a second; 0: one post at a time
    int busySeconds = 20;
};

struct BusyResult {
    Samples toLast;  // from a post's request to its line in the last stream
    Samples reply;
    int posted = 0;
};

// The busy room over `streams` (their openings read): see the top of this file.
BusyResult MeasureBusy(const Options& o, std::vector<Fd> streams, const std::vector<std::string>& keys) {
    const size_t slots = size_t(o.busyRate * o.busySeconds + 0.5);
    std::vector<int64_t> startNs(slots, 0);
    std::vector<Samples> replies(kBusyPosters);
    std::atomic<size_t> next{0};
    std::atomic<int> posted{0}, running{kBusyPosters};
    const int64_t t0 = NowNs();
    std::vector<std::thread> posters;
    for (int t = 0; t < kBusyPosters; ++t)
        posters.emplace_back([&, t] {
            for (size_t slot; (slot = next++) < slots;) {
                const int64_t due = t0 + int64_t(double(slot) * 1e9 / o.busyRate);
                if (NowNs() < due) poll(nullptr, 0, RemainingMs(due));
                const size_t u = slot % keys.size();
                const std::string request =
                    Query("banner.html", SaysToAll(o.prefix + std::to_string(u), "busy" + std::to_string(slot)) + "&REPLY=status",
                          KeyCookie(o.port, keys[u]));
                startNs[slot] = NowNs();
                const OneShotResult r = OneShot(o.port, request, kReplyLimitNs);
                if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 204 ")) {
                    startNs[slot] = 0;
                    continue;
                }
                replies[size_t(t)].ms.push_back(double(NowNs() - startNs[slot]) / 1e6);
                ++posted;
            }
            --running;
        });
    // Each stream's lines counted as they end; the k-th line of every stream is the same post.
    struct Reading {
        StreamBody body{"a stream"};
        std::string tail;
        size_t lines = 0;
    };
    std::vector<Reading> reading(streams.size());
    std::vector<uint32_t> got(slots + 1, 0);
    std::vector<int64_t> lastNs(slots + 1, 0);
    std::string firstText;  // stream 0's payload, which names each line's post
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < streams.size(); ++i) {
        epoll_event ev{EPOLLIN, {.u32 = uint32_t(i)}};
        if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, streams[i].Get(), &ev) < 0) FailErrno("epoll_ctl");
    }
    size_t complete = 0;  // streams holding every line posted, once the posters are done
    const int64_t deadline = t0 + int64_t(o.busySeconds) * 1'000'000'000 + kLineLimitNs * 3;
    epoll_event events[kMaxEvents];
    char buf[65536];
    while (running > 0 || complete < streams.size()) {
        if (NowNs() > deadline) Fail("the busy room's lines did not reach every stream in time");
        const int n = epoll_wait(ep.Get(), events, kMaxEvents, 10);
        for (int e = 0; e < n; ++e) {
            const uint32_t i = events[e].data.u32;
            const ssize_t r = recv(streams[i].Get(), buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) Fail("stream " + std::to_string(i) + " ended in the busy room");
            Reading& s = reading[i];
            s.body.Take(std::string_view(buf, size_t(r)), [&](std::string_view payload) {
                if (i == 0) firstText.append(payload);
                std::string text = s.tail;
                text.append(payload);
                for (size_t at = text.find(wire::kLineEnd); at != std::string::npos;
                     at = text.find(wire::kLineEnd, at + wire::kLineEnd.size())) {
                    const size_t k = s.lines++;
                    if (k < got.size() && ++got[k] == streams.size()) lastNs[k] = NowNs();
                }
                s.tail = text.substr(text.size() - std::min(text.size(), wire::kLineEnd.size() - 1));
            });
        }
        if (running == 0) {
            complete = 0;
            for (const Reading& s : reading) complete += s.lines >= size_t(posted) ? 1 : 0;
        }
    }
    for (auto& t : posters) t.join();
    BusyResult result;
    result.posted = posted;
    size_t k = 0;
    for (size_t at = firstText.find(" : busy"); at != std::string::npos; at = firstText.find(" : busy", at + 1), ++k) {
        const size_t slot = size_t(std::atol(firstText.c_str() + at + 7));
        if (k < lastNs.size() && slot < slots && startNs[slot] > 0 && lastNs[k] > 0)
            result.toLast.ms.push_back(double(lastNs[k] - startNs[slot]) / 1e6);
    }
    for (const Samples& s : replies) result.reply.ms.insert(result.reply.ms.end(), s.ms.begin(), s.ms.end());
    return result;
}

struct FramechatResult {
    Samples latency;
    double bytesPerStream = 0;
    double bytesPerUser = 0;  // registration included
    double setupUsPerStream = 0;  // the server's CPU to register a user and open the stream
};

// One post, timed from just before its send to the last stream's arrival.
double TimedPost(const Options& o, LineReader& reader, const std::string& key, int post) {
    const std::string poster = o.prefix + kPoster;
    Fd fd = ConnectNow(o.port);
    poll(nullptr, 0, kSettleMs);
    std::string request = Query("banner.html",
                                SaysToAll(poster, Says(post)) + (o.statusReply && !key.empty() ? "&REPLY=status" : ""),
                                KeyCookie(o.port, key));
    const int64_t t0 = NowNs();
    SendAll(fd.Get(), request, t0 + kReplyLimitNs);
    const int64_t last = reader.WaitForLine(LineShape(poster, post));
    std::string reply = ReadUntilClosed(fd.Get(), NowNs() + kReplyLimitNs);
    const std::string status = o.statusReply && !key.empty() ? "204" : "200";
    if (reply.rfind("HTTP/1.1 " + status + " ", 0) != 0)
        Fail("post not answered with " + status + "; got " + Shown(reply));
    return double(last - t0) / 1e6;
}

FramechatResult MeasureFramechat(const Options& o) {
    FramechatResult result;
    CheckServerProcess(o.pid);
    const long rssStart = VmRssKb(o.pid);
    const double cpuStart = CpuSeconds(o.pid);
    const std::vector<std::string> keys =
        Enter(o.port, o.streams, [&](int u) { return o.prefix + std::to_string(u); }, Keys::IfGiven);
    const long rssRegistered = VmRssKb(o.pid);
    LineReader reader;
    Exchanges(o.port, Exchanges::Kind::Stream)
        .Run(
            o.streams,
            [&](int u) {
                return Query("body.html", "USER=" + o.prefix + std::to_string(u), KeyCookie(o.port, keys[size_t(u)]));
            },
            [&](int, Fd fd, const std::string&) { reader.Add(std::move(fd)); });
    const long rssStreaming = VmRssKb(o.pid);
    result.setupUsPerStream = (CpuSeconds(o.pid) - cpuStart) * 1e6 / o.streams;
    result.bytesPerStream = double(rssStreaming - rssRegistered) * 1024.0 / o.streams;
    result.bytesPerUser = double(rssStreaming - rssStart) * 1024.0 / o.streams;

    if (o.busyRate > 0) {
        const double cpuBusy = CpuSeconds(o.pid);
        const int64_t busyStart = NowNs();
        const BusyResult busy = MeasureBusy(o, reader.TakeAll(), keys);
        std::printf("busy room's server CPU: %.1f %% of a core\n",
                    (CpuSeconds(o.pid) - cpuBusy) * 1e11 / double(NowNs() - busyStart));
        std::printf("busy room of %d streams: %.1f posts/s asked for %d s, %d posted; to the last stream p50 %.1f ms, "
                    "p99 %.1f ms, max %.1f ms; reply p50 %.2f ms, p99 %.2f ms\n",
                    o.streams, o.busyRate, o.busySeconds, busy.posted, busy.toLast.Quantile(0.5), busy.toLast.Quantile(0.99),
                    busy.toLast.Max(), busy.reply.Quantile(0.5), busy.reply.Quantile(0.99));
        std::printf("busy\t%d\t%.1f\t%d\t%.1f\t%.1f\t%.2f\t%.2f\n", o.streams, o.busyRate, busy.posted,
                    busy.toLast.Quantile(0.5), busy.toLast.Quantile(0.99), busy.reply.Quantile(0.5), busy.reply.Quantile(0.99));
        return result;
    }
    TimedPost(o, reader, keys[0], 0);  // warm-up, not counted
    for (int k = 1; k <= o.posts; ++k) result.latency.ms.push_back(TimedPost(o, reader, keys[0], k));
    reader.CloseAll();
    return result;
}

// The floor's writing side: for each round the parent asks for, writes the line into every peer
// in a plain loop and reports the time it started. It stays until the parent closes its pipe
// (also after the last round, so its exit cannot close a peer before the parent has read the
// line there), or until a limit is reached.
void WriteFloorLines(const std::vector<Fd>& peers, int go, int report, const std::string& poster, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        pollfd p{go, POLLIN, 0};
        if (poll(&p, 1, int(kLineLimitNs / 1'000'000) * 2) <= 0) break;
        int post = 0;
        if (read(go, &post, sizeof post) != sizeof post) break;
        // The same bytes as the room's line, its number's marker included.
        const std::string line = wire::LineMark(post + 1) + wire::ChatLine(TimeText(), poster, "says", "all", Says(post));
        const int64_t t0 = NowNs();
        for (const Fd& peer : peers)
            if (send(peer.Get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
                FailErrno("floor: send");
        if (write(report, &t0, sizeof t0) != sizeof t0) break;
    }
    // Our exit closes every peer, and a close can overtake the last line on its way to a reader
    // that has not yet read it: stay until the parent, holding every line, closes its end.
    const int64_t lingerDeadline = NowNs() + kLineLimitNs * 2;
    for (char drop[64];;) {
        pollfd p{go, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(lingerDeadline)) <= 0) break;
        if (read(go, drop, sizeof drop) <= 0) break;
    }
}

Samples MeasureFloor(const Options& o) {
    const std::string poster = o.prefix + kPoster;
    const int rounds = o.posts + 1;
    FloorChild floor("fanout", o.streams, [&](const std::vector<Fd>& peers, int go, int report) {
        WriteFloorLines(peers, go, report, poster, rounds);
    });
    Samples samples;
    LineReader reader;
    for (int i = 0; i < o.streams; ++i) reader.Add(ConnectNow(floor.Port()));
    for (int post = 0; post < rounds; ++post) {
        floor.Order(post);
        const int64_t last = reader.WaitForLine(LineShape(poster, post));
        const int64_t t0 = floor.Report<int64_t>(kReplyLimitNs);
        if (post > 0) samples.ms.push_back(double(last - t0) / 1e6);  // round 0 warms up
    }
    floor.Finish();
    return samples;
}

Options Parse(int argc, char** argv) {
    Options o;
    o.prefix = "b" + std::to_string(getpid()) + "u";  // names no earlier run has taken
    const std::string usage =
        "usage: fanout_bench --port PORT --pid PID --streams N [--posts K] [--prefix NAME]\n"
        "         [--reply banner|status] [--busy-rate R] [--busy-seconds S]\n"
        "  PORT, PID: a running framechat on 127.0.0.1; N streams (1.." + std::to_string(kMaxStreams) +
        "); K timed posts (1.." + std::to_string(kMaxPosts) + ", default " + std::to_string(kDefaultPosts) + ")\n";
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--pid", Number<pid_t>(o.pid, 1, INT32_MAX), kRequired},
                  {"--streams", Number(o.streams, 1, kMaxStreams), kRequired},
                  {"--posts", Number(o.posts, 1, kMaxPosts)},
                  {"--prefix", Text(o.prefix)},
                  {"--reply", Switch(o.statusReply, "status", "banner")},
                  {"--busy-rate", Real(o.busyRate, 0, 1e5)},
                  {"--busy-seconds", Number(o.busySeconds, 1, kMaxBusySeconds)}},
                 usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    std::setlocale(LC_TIME, "");  // the time text as the server, started alike, writes it
    return RunTool("fanout", [&] {
        RaiseOpenFilesLimit(o.streams + kSpareDescriptors);
        const FramechatResult fc = MeasureFramechat(o);
        if (o.busyRate > 0) return;
        const Samples floor = MeasureFloor(o);
        const double fcMedian = fc.latency.Quantile(0.5), floorMedian = floor.Quantile(0.5);
        std::printf("streams %d, posts %d\n", o.streams, o.posts);
        std::printf("  framechat  median %8.3f ms  p90 %8.3f ms\n", fcMedian, fc.latency.Quantile(0.9));
        std::printf("  floor      median %8.3f ms  p90 %8.3f ms\n", floorMedian, floor.Quantile(0.9));
        std::printf("  ratio      %.2f (median framechat / median floor)\n", fcMedian / floorMedian);
        std::printf("  memory     %.0f bytes per open stream, %.0f per user with its registration\n",
                    fc.bytesPerStream, fc.bytesPerUser);
        // Flat from a thousand streams to twenty thousand when registering and finding do not
        // grow with the room.
        std::printf("  set-up     %.1f us of server CPU per user entered and stream opened\n", fc.setupUsPerStream);
        // One line that scripts collect into a table.
        std::printf("result\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.2f\t%.0f\t%.0f\n", o.streams, fcMedian,
                    fc.latency.Quantile(0.9), floorMedian, floor.Quantile(0.9), fcMedian / floorMedian,
                    fc.bytesPerStream, fc.bytesPerUser);
    });
}
