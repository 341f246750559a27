// Flood load: what one person posting as fast as the server answers does to everyone else. Person
// A ("flood") posts back to back for --seconds while person B ("steady") posts one line every
// --interval-ms, and a third person's stream times each of B's lines from just before its post
// was sent to the moment the line was read. Prints B's latencies (p50, p99, max), B's posts that
// were limited or lost, how many of A's lines reached the stream, and what each reader of the
// room received a second, as human lines and one tab-separated "result" line for scripts.
// --flood 0 leaves A silent: B's latency alone.
//
// A may hold many names (--names N, taking turns, from --flood-from, another loopback address,
// on --flood-threads connections at once), and the room may hold --room more people, each
// reading a stream of their own, so that B's line goes out to a room of that size.
//
// Against a running framechat on a loopback port. A server that gives no keys (one from before
// keys) is entered and posted to without them. Limits: loopback only; every post and the final
// wait have a time limit; a reply that is neither 200 nor 429, or a stream that ends, ends the run
// with a message that names it.

#include "bench_net.h"
#include "bench_options.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace bench;

namespace {

constexpr int64_t kPostLimitNs = 10'000'000'000;
constexpr int64_t kLateLimitNs = 2'000'000'000;  // for the last lines to arrive after the flood
constexpr int kMaxSeconds = 600;
constexpr int kMaxNames = 32767;
constexpr int kMaxThreads = 64;
using wire::kLineEnd;
constexpr std::string_view kSaysMark = wire::kSaysAll;
constexpr size_t kLineCap = 4096;

struct Options {
    uint16_t port = 0;
    int seconds = 5;
    int intervalMs = 100;
    bool flood = true;  // false: B alone, the floor of its latency
    int names = 1;      // A's names, which take turns
    int room = 0;       // further people, each reading a stream
    std::string floodFrom;  // A's loopback address; empty: the system's, as B's
    int floodThreads = 1;
};

enum Person { kFlood, kSteady, kReader, kPeople };
const char* const kNames[kPeople] = {"flood", "steady", "reader"};

// Counts of a poster's replies.
struct Replies {
    uint64_t posted = 0, limited = 0;
};

std::string PostRequest(const Options& o, const std::string& name, char tag, const std::string& key, uint64_t seq) {
    return Query("banner.html", SaysToAll(name, tag + ("_" + std::to_string(seq))), KeyCookie(o.port, key));
}

// A's names: "flood" alone, or flood0, flood1, ...
std::string FloodName(const Options& o, int n) {
    return o.names == 1 ? std::string(kNames[kFlood]) : kNames[kFlood] + std::to_string(n);
}

// One post; true when it was posted, false when it was limited, and a failure otherwise.
bool Post(const Options& o, const std::string& request, const std::string& from = {}) {
    OneShotResult r = OneShot(o.port, request, kPostLimitNs, kReplyCap, from);
    if (r.outcome == OneShotResult::kOk && r.reply.starts_with("HTTP/1.1 200 ")) return true;
    if (r.outcome == OneShotResult::kOk && r.reply.starts_with("HTTP/1.1 429 ")) return false;
    Fail(std::string("a post ") + (r.outcome == OneShotResult::kTimedOut ? "timed out" : "failed") + "; got " +
         Shown(r.reply));
}

// Reads the stream and notes when each of B's lines arrived and how many of A's did.
class StreamWatch {
public:
    StreamWatch(Fd fd, size_t steadyLines)
        : fd_(std::move(fd)), arrivals_(steadyLines + 1, 0), thread_([this] { Run(); }) {}
    ~StreamWatch() { Stop(); }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t SteadyLines() const { return steadyLines_; }
    uint64_t FloodLines() const { return floodLines_; }
    std::string Fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }
    // When B's line `seq` arrived (0: it did not); read after Stop.
    int64_t Arrival(uint64_t seq) const { return seq < arrivals_.size() ? arrivals_[seq] : 0; }

private:
    void Run() {
        char buf[65536];
        try {
            while (!stop_) {
                pollfd p{fd_.Get(), POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
                const int64_t now = NowNs();
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) Fail(n == 0 ? "the server closed the reader's stream" : "recv on the stream failed");
                Unchunk(std::string_view(buf, size_t(n)));
                Scan(now);
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            fault_ = e.what();
        }
    }

    // Adds the chunks' payload to text_: the stream is one chunk after another, each as large as
    // the server makes it, so a chunk's framing can fall inside a line.
    void Unchunk(std::string_view data) {
        body_.Take(data, [&](std::string_view payload) { text_.append(payload); });
    }

    // Takes every complete line's text after "says all : ". What is left is an unfinished line, or a tail that may hold the start of a mark.
    void Scan(int64_t now) {
        size_t at = 0;
        for (;;) {
            const size_t mark = text_.find(kSaysMark, at);
            if (mark == std::string::npos) {
                at = std::max(at, text_.size() - std::min(text_.size(), kSaysMark.size() - 1));
                break;
            }
            const size_t start = mark + kSaysMark.size();
            const size_t end = text_.find(kLineEnd, start);
            if (end == std::string::npos) {
                at = mark;
                break;
            }
            Count(std::string_view(text_).substr(start, end - start), now);
            at = end + kLineEnd.size();
        }
        text_.erase(0, at);
        if (text_.size() > kLineCap) Fail("no line end in " + Shown(text_));
    }

    void Count(std::string_view says, int64_t now) {
        uint64_t seq = 0;
        if (says.size() < 3 || says[1] != '_' ||
            std::from_chars(says.data() + 2, says.data() + says.size(), seq).ec != std::errc())
            return;  // another line of the room (an entry)
        if (says[0] == 'a') ++floodLines_;
        if (says[0] == 'b' && seq < arrivals_.size() && arrivals_[seq] == 0) {
            arrivals_[seq] = now;
            ++steadyLines_;
        }
    }

    Fd fd_;
    std::vector<int64_t> arrivals_;
    StreamBody body_{"the reader's stream"};
    std::string text_;  // payload not yet scanned
    std::atomic<uint64_t> steadyLines_{0}, floodLines_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string fault_;
    std::thread thread_;  // last, so it starts after the rest is ready
};

// The rest of the room: `count` people who entered from 127.0.0.1 and read their streams on a
// thread of their own, counting the bytes, as browsers that show every line would.
class RoomReaders {
public:
    RoomReaders(uint16_t port, int count) {
        if (count == 0) return;
        RaiseOpenFilesLimit(count + 256);
        const std::vector<std::string> keys =
            Enter(port, count, [](int u) { return "reader" + std::to_string(u); }, Keys::IfGiven);
        Exchanges(port, Exchanges::Kind::Stream)
            .Run(count,
                 [&](int u) { return Query("body.html", "USER=reader" + std::to_string(u), KeyCookie(port, keys[size_t(u)])); },
                 [&](int, Fd fd, const std::string&) { fds_.push_back(std::move(fd)); });
        thread_ = std::thread([this] { Run(); });
    }
    ~RoomReaders() { Stop(); }

    // Stops reading; what each reader got a second, in KB, over `seconds`.
    double StopAndKBPerReaderSecond(double seconds) {
        Stop();
        if (fds_.empty() || seconds <= 0) return 0;
        return double(bytes_) / 1000.0 / double(fds_.size()) / seconds;
    }

private:
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void Run() {
        Fd ep(epoll_create1(EPOLL_CLOEXEC));
        for (size_t i = 0; i < fds_.size(); ++i) {
            epoll_event ev{EPOLLIN, {.u64 = i}};
            epoll_ctl(ep.Get(), EPOLL_CTL_ADD, fds_[i].Get(), &ev);
        }
        std::vector<epoll_event> events(256);
        char buf[65536];
        while (!stop_) {
            const int n = epoll_wait(ep.Get(), events.data(), int(events.size()), 50);
            for (int e = 0; e < n; ++e) {
                const int fd = fds_[events[size_t(e)].data.u64].Get();
                ssize_t got;
                while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes_ += uint64_t(got);
                if (got == 0) epoll_ctl(ep.Get(), EPOLL_CTL_DEL, fd, nullptr);  // the server let it go
            }
        }
    }

    std::vector<Fd> fds_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last, so it starts after the rest is ready
};

Options Parse(int argc, char** argv) {
    Options o;
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--seconds", Number(o.seconds, 1, kMaxSeconds)},
                  {"--interval-ms", Number(o.intervalMs, 1, 60'000)},
                  {"--flood", Switch(o.flood, "1", "0")},
                  {"--names", Number(o.names, 1, kMaxNames)},
                  {"--room", Number(o.room, 0, kMaxNames)},
                  {"--flood-from", Text(o.floodFrom)},
                  {"--flood-threads", Number(o.floodThreads, 1, kMaxThreads)}},
                 "usage: flood_load --port PORT [--seconds S] [--interval-ms MS] [--flood 0|1] [--names N]\n"
                 "                  [--room N] [--flood-from ADDR] [--flood-threads N]\n"
                 "  PORT: a running framechat on 127.0.0.1, which lets 127.0.0.1 enter --room people\n"
                 "  ADDR: the loopback address A's names enter and post from, for example 127.0.0.2\n");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    return RunTool("flood_load", [&] {
        const std::vector<std::string> keys = Enter(o.port, kPeople, [](int u) { return std::string(kNames[u]); }, Keys::IfGiven);
        std::vector<std::string> floodKeys(size_t(o.names));
        for (int n = 0; n < o.names; ++n) {
            const OneShotResult entry =
                OneShot(o.port, Query("frames.html", "USER=" + FloodName(o, n) + "&SAYS="), kPostLimitNs, kReplyCap, o.floodFrom);
            if (entry.outcome != OneShotResult::kOk || !entry.reply.starts_with("HTTP/1.1 200 "))
                Fail(FloodName(o, n) + " could not enter; got " + Shown(entry.reply));
            floodKeys[size_t(n)] = KeyOfEntry(entry.reply, o.port);
        }
        RoomReaders room(o.port, o.room);
        Fd stream = OpenStream(
            o.port, Query("body.html", std::string("USER=") + kNames[kReader], KeyCookie(o.port, keys[kReader])));
        const uint64_t steadyPosts = uint64_t(o.seconds) * 1000 / uint64_t(o.intervalMs);
        StreamWatch watch(std::move(stream), size_t(steadyPosts));

        const int64_t t0 = NowNs(), end = t0 + int64_t(o.seconds) * 1'000'000'000;
        Replies flood, steady;
        std::vector<int64_t> sentAt(steadyPosts + 1, 0);
        std::vector<bool> posted(steadyPosts + 1, false);
        std::string faults[2];
        std::atomic<uint64_t> floodSeq{0}, floodPosted{0}, floodLimited{0};
        std::mutex floodFault;
        std::vector<std::thread> flooders;
        for (int t = 0; t < o.floodThreads; ++t)
            flooders.emplace_back([&] {
                try {
                    while (o.flood && NowNs() < end) {
                        const uint64_t seq = ++floodSeq;
                        const int n = int(seq % uint64_t(o.names));
                        const std::string request = PostRequest(o, FloodName(o, n), 'a', floodKeys[size_t(n)], seq);
                        Post(o, request, o.floodFrom) ? ++floodPosted : ++floodLimited;
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(floodFault);
                    faults[0] = std::string("flood: ") + e.what();
                }
            });
        std::thread poster([&] {
            try {
                for (uint64_t seq = 1; seq <= steadyPosts; ++seq) {
                    const int64_t due = t0 + int64_t(seq - 1) * o.intervalMs * 1'000'000;
                    if (NowNs() < due) poll(nullptr, 0, RemainingMs(due));
                    const std::string request = PostRequest(o, kNames[kSteady], 'b', keys[kSteady], seq);
                    sentAt[seq] = NowNs();
                    posted[seq] = Post(o, request);
                    posted[seq] ? ++steady.posted : ++steady.limited;
                }
            } catch (const std::exception& e) {
                faults[1] = std::string("steady: ") + e.what();
            }
        });
        for (std::thread& flooder : flooders) flooder.join();
        poster.join();
        flood.posted = floodPosted;
        flood.limited = floodLimited;
        for (const std::string& f : faults)
            if (!f.empty()) Fail(f);
        // Lines still on their way when the flood ends count; after kLateLimitNs they are lost.
        const int64_t lateDeadline = NowNs() + kLateLimitNs;
        while (watch.SteadyLines() < steady.posted && NowNs() < lateDeadline && watch.Fault().empty())
            poll(nullptr, 0, 10);
        poll(nullptr, 0, 200);  // the flood's last lines
        watch.Stop();
        if (std::string f = watch.Fault(); !f.empty()) Fail(f);
        const double readerKBps = room.StopAndKBPerReaderSecond(double(NowNs() - t0) / 1e9);

        Samples latency;
        uint64_t lost = 0;
        for (uint64_t seq = 1; seq <= steadyPosts; ++seq) {
            if (!posted[seq]) continue;
            if (watch.Arrival(seq) == 0) ++lost;
            else latency.ms.push_back(double(watch.Arrival(seq) - sentAt[seq]) / 1e6);
        }
        std::printf("%d s: flood posted %llu, limited %llu, %llu of its lines reached the stream; steady "
                    "posted %llu, limited %llu, lost %llu; steady latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
                    "%d names of A, %d more readers, each of whom got %.1f KB/s\n",
                    o.seconds, (unsigned long long)flood.posted, (unsigned long long)flood.limited,
                    (unsigned long long)watch.FloodLines(), (unsigned long long)steady.posted,
                    (unsigned long long)steady.limited, (unsigned long long)lost, latency.Quantile(0.5),
                    latency.Quantile(0.99), latency.Max(), o.names, o.room, readerKBps);
        std::printf("result\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%.2f\t%.2f\t%.2f\t%.1f\n", (unsigned long long)flood.posted,
                    (unsigned long long)flood.limited, (unsigned long long)watch.FloodLines(),
                    (unsigned long long)steady.posted, (unsigned long long)steady.limited, (unsigned long long)lost,
                    latency.Quantile(0.5), latency.Quantile(0.99), latency.Max(), readerKBps);
    });
}
