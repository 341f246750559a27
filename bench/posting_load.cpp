// Posting throughput: P posters post chat lines as fast as asked into a room of N open streams,
// at rising rates until the server saturates, and every stream's lines are checked complete and
// in order. Prints, per rate, the posts per second answered and the lines per second delivered.
//
// Against a running framechat on a loopback port it registers N users (the first P of them post)
// and opens their N streams. A few reading threads (--readers, 4) decode every stream strictly as chunked HTTP
// (size line in hex, CRLF, exactly that many bytes, CRLF; the first chunk began in the opening)
// and checks that each poster's lines arrive on every stream numbered 1, 2, 3... with none
// missing, doubled or out of order. Each poster sends one post at a time on a fresh connection,
// paced to its share of the rate (0: as fast as the replies come), and reads the reply to its
// close: the banner, or with --reply status only "204 No Content", as the page's script asks. Each
// line is timed from just before its post is sent to the moment the last stream holds it. The first rate answered below 90 % is followed by one unpaced step (none with --at-saturation stop), and the run ends. After each step the run waits until every stream holds every answered post; the lines
// per second count that wait.
//
// Limits: loopback only; every reply, step and drain has a time limit; the first fault (a reply
// that is not 200, a stream that breaks its framing, a line missing) ends the run with a message
// that names it. A stream that the server closes is the server cutting off a reader whose lines
// came faster than it wrote them: that step is reported as cut, and the run ends with it, the
// steps before it counting. The reading side is part of what is measured: each step reports the
// busiest reading thread's CPU share, which near 100 % says the limit is ours, not the server's.

#include "bench_net.h"
#include "bench_options.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

using namespace bench;

namespace {

constexpr int kMaxStreams = 20000;
constexpr int kMaxPosters = 100;
constexpr int kMaxReaders = 64;
constexpr int kMaxReceiveBuffer = 64 << 20;  // the system caps it lower (net.core.rmem_max)
constexpr int64_t kPostLimitNs = 10'000'000'000;   // one post, to the reply's close
constexpr int64_t kDrainLimitNs = 20'000'000'000;  // every answered post reaching every stream
constexpr int kMaxStepMs = 60'000;
constexpr double kSaturated = 0.9;  // a step below this share of its rate is saturated
using wire::kLineEnd;
constexpr size_t kLineCap = 4096;  // a line longer than this is garbage

struct Options {
    uint16_t port = 0;
    int streams = 100;
    int posters = 10;
    int readers = 4;  // reading threads
    // Each stream's receive buffer (SO_RCVBUF; 0: the system's own, which grows only as fast as
    // it is read): a large one lets a reading thread that the machine's other work delays for a
    // moment take the lines later, instead of the server cutting the stream off as a slow reader.
    int receiveBuffer = 0;
    std::vector<int> rates = {25, 50, 100, 200, 400, 800, 1600, 3200, 6400, 0};
    int stepMs = 1250;
    bool statusReply = false;  // posts as the page's script does: answered "204 No Content"
    // After the first saturated step, one unpaced step; without it the run ends there, for a
    // room whose unpaced posts come faster than this machine's reading threads take the lines.
    bool unpacedAtSaturation = true;
};

std::string PosterName(int p) { return "u" + std::to_string(p); }

// When each post was sent, and how many reading threads hold its line in all their streams, so
// the thread that completes a line's last stream can time it. Each thread counts its own streams
// (LineCount) and tells the clock once a line is in all of them, so the threads share one count
// a line, not one a stream. A ring per poster: a slot is used again only after kRing more posts
// of the same poster, long after every stream has its line.
class LineClock {
public:
    static constexpr int kRing = 1 << 16;

    LineClock(int posters, int readers)
        : readers_(readers), sent_(size_t(posters) * kRing), done_(size_t(posters) * kRing) {}
    static size_t Slot(int poster, int seq) { return size_t(poster) * kRing + size_t(seq) % kRing; }
    size_t Slots() const { return sent_.size(); }
    // The poster's thread, before the post goes.
    void Sent(int poster, int seq) {
        const size_t at = Slot(poster, seq);
        done_[at].store(0, std::memory_order_relaxed);
        sent_[at].store(NowNs(), std::memory_order_release);
    }
    // A reading thread whose streams all hold the line: the milliseconds from the post to this
    // moment when it was the last thread, otherwise a negative number.
    double Done(size_t at) {
        if (done_[at].fetch_add(1, std::memory_order_acq_rel) + 1 != readers_) return -1;
        return double(NowNs() - sent_[at].load(std::memory_order_acquire)) / 1e6;
    }

private:
    const int readers_;
    std::vector<std::atomic<int64_t>> sent_;
    std::vector<std::atomic<int>> done_;
};

// One reading thread's count of its streams that hold each line; the clock hears when all do.
class LineCount {
public:
    LineCount(LineClock& clock, int streams) : clock_(clock), streams_(streams), held_(clock.Slots(), 0) {}
    // A line one of the thread's streams got: its time when it completed the last stream of all.
    double Arrived(int poster, int seq) {
        const size_t at = LineClock::Slot(poster, seq);
        if (++held_[at] != streams_) return -1;
        held_[at] = 0;  // the slot's next line starts again from none
        return clock_.Done(at);
    }

private:
    LineClock& clock_;
    const int streams_;
    std::vector<int> held_;
};

// One stream's strict chunked decoding and line check.
class StreamCheck {
public:
    // `count` hears of every line; `last` gets the time of each line this stream got last of all.
    StreamCheck(int id, int posters, LineCount& count, std::vector<double>& last)
        : body_("stream " + std::to_string(id)), next_(size_t(posters), 1), count_(count), last_(last) {}

    // Takes what arrived; returns the complete lines it held, or throws on any fault.
    int Take(std::string_view data) {
        int lines = 0;
        body_.Take(data, [&](std::string_view payload) {
            payload_.append(payload);
            lines += Lines();
        });
        return lines;
    }

    bool Holds(const std::vector<int>& sent) const {
        for (size_t p = 0; p < sent.size(); ++p)
            if (next_[p] != sent[p] + 1) return false;
        return true;
    }

    const std::string& Who() const { return body_.Who(); }

private:
    int Lines() {
        int lines = 0;
        for (size_t end; (end = payload_.find(kLineEnd, parsed_)) != std::string::npos;) {
            Check(std::string_view(payload_).substr(parsed_, end - parsed_));
            parsed_ = end + kLineEnd.size();
            ++lines;
        }
        if (payload_.size() - parsed_ > kLineCap) Fail(Who() + ": no line end in " + Shown(payload_.substr(parsed_)));
        if (parsed_ > 65536) {
            payload_.erase(0, parsed_);
            parsed_ = 0;
        }
        return lines;
    }

    // "<!--line:N--><br></a>(TIME) uP says all : P_SEQ"
    void Check(std::string_view line) {
        // Markers for the page's script that come before a line ("people:...", "enter:..."), not
        // its own number, are passed over.
        for (size_t end; line.starts_with("<!--") && !line.starts_with("<!--line:") &&
                         (end = line.find("-->")) != std::string_view::npos;) {
            line.remove_prefix(end + 3);
            if (line.starts_with("\r\n")) line.remove_prefix(2);
        }
        if (const auto marked = wire::SplitLineMark(line)) line = marked->second;
        wire::SaidToAll parts;
        int poster = -1, seq = -1;
        size_t cut = 0;
        if (!wire::SplitSaidToAll(line, parts) || (cut = parts.says.find('_')) == std::string_view::npos ||
            std::from_chars(parts.says.data(), parts.says.data() + cut, poster).ec != std::errc() ||
            std::from_chars(parts.says.data() + cut + 1, parts.says.data() + parts.says.size(), seq).ec != std::errc() ||
            poster < 0 || size_t(poster) >= next_.size() || parts.user != PosterName(poster))
            Fail(Who() + ": unexpected line " + Shown(line));
        if (seq != next_[size_t(poster)])
            Fail(Who() + ": from poster " + std::to_string(poster) + " expected line " +
                 std::to_string(next_[size_t(poster)]) + ", got " + std::to_string(seq));
        ++next_[size_t(poster)];
        if (const double ms = count_.Arrived(poster, seq); ms >= 0) last_.push_back(ms);
    }

    StreamBody body_;
    std::string payload_;  // chunk bytes, joined
    size_t parsed_ = 0;
    std::vector<int> next_;  // per poster, the number of the line expected next
    LineCount& count_;
    std::vector<double>& last_;
};

// Reads every stream until told to stop; the first fault is kept for the main thread.
class Reader {
public:
    Reader(std::vector<Fd> fds, int firstId, int posters, LineClock& clock)
        : fds_(std::move(fds)), ep_(epoll_create1(EPOLL_CLOEXEC)), count_(clock, int(fds_.size())) {
        if (ep_.Get() < 0) FailErrno("epoll_create1");
        for (size_t i = 0; i < fds_.size(); ++i) {
            checks_.emplace_back(firstId + int(i), posters, count_, lineMs_);
            epoll_event ev{EPOLLIN, {.u32 = uint32_t(i)}};
            if (epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fds_[i].Get(), &ev) < 0) FailErrno("epoll_ctl");
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Reader() {
        stop_ = true;
        thread_.join();
    }

    uint64_t Lines() const { return lines_; }
    // CPU seconds the reading thread has used so far: near the wall time, it is the bottleneck.
    double CpuSeconds() const { return double(cpuNs_) / 1e9; }
    std::string Fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }
    // Whether the server closed one of the streams.
    bool Cut() const { return cut_; }
    // The times of the lines whose last stream was one of this reader's, since the last call.
    std::vector<double> TakeLineTimes() {
        std::lock_guard lock(mutex_);
        return std::exchange(lineMs_, {});
    }
    // Which stream lacks a line of `sent`, for the message of a drain that timed out.
    std::string Lacking(const std::vector<int>& sent) {
        std::lock_guard lock(mutex_);
        for (const StreamCheck& c : checks_)
            if (!c.Holds(sent)) return c.Who();
        return "";
    }

private:
    void Run() {
        epoll_event events[kMaxEvents];
        char buf[65536];
        while (!stop_) {
            int n = epoll_wait(ep_.Get(), events, kMaxEvents, 100);
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuNs_ = int64_t(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
            std::lock_guard lock(mutex_);
            try {
                for (int e = 0; e < n; ++e) {
                    const uint32_t i = events[e].data.u32;
                    ssize_t r = recv(fds_[i].Get(), buf, sizeof buf, 0);
                    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (r == 0) {
                        // The server cut the stream off as a slow reader, or ended it: this step
                        // passed what the server can write, and the run ends with it.
                        cut_ = true;
                        epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, fds_[i].Get(), nullptr);
                        continue;
                    }
                    if (r < 0) Fail(checks_[i].Who() + ": recv failed");
                    lines_ += uint64_t(checks_[i].Take(std::string_view(buf, size_t(r))));
                }
            } catch (const std::exception& e) {
                fault_ = e.what();
                return;
            }
        }
    }

    std::vector<Fd> fds_;
    Fd ep_;
    LineCount count_;
    std::vector<StreamCheck> checks_;
    std::atomic<uint64_t> lines_{0};
    std::atomic<int64_t> cpuNs_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::mutex mutex_;
    std::string fault_;
    std::vector<double> lineMs_;  // under mutex_
    std::thread thread_;
};

// The streams shared out over a few reading threads, so the reading side keeps up with the server.
class Readers {
public:
    Readers(std::vector<Fd> fds, int threads, int posters, LineClock& clock) {
        const size_t per = (fds.size() + size_t(threads) - 1) / size_t(threads);
        for (size_t first = 0; first < fds.size(); first += per) {
            std::vector<Fd> slice;
            for (size_t i = first; i < std::min(fds.size(), first + per); ++i) slice.push_back(std::move(fds[i]));
            readers_.push_back(std::make_unique<Reader>(std::move(slice), int(first), posters, clock));
        }
    }
    uint64_t Lines() const {
        uint64_t n = 0;
        for (const auto& r : readers_) n += r->Lines();
        return n;
    }
    // The busiest reading thread's CPU seconds.
    double CpuSeconds() const {
        double most = 0;
        for (const auto& r : readers_) most = std::max(most, r->CpuSeconds());
        return most;
    }
    std::string Fault() {
        for (const auto& r : readers_)
            if (std::string f = r->Fault(); !f.empty()) return f;
        return "";
    }
    bool Cut() const {
        return std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->Cut(); });
    }
    Samples TakeLineTimes() {
        Samples all;
        for (const auto& r : readers_) {
            const std::vector<double> some = r->TakeLineTimes();
            all.ms.insert(all.ms.end(), some.begin(), some.end());
        }
        return all;
    }
    std::string Lacking(const std::vector<int>& sent) {
        for (const auto& r : readers_)
            if (std::string l = r->Lacking(sent); !l.empty()) return l;
        return "none";
    }

private:
    std::vector<std::unique_ptr<Reader>> readers_;
};

struct Step {
    int rate = 0;
    double postsPerS = 0, linesPerS = 0;
    double readerBusy = 0;  // share of the step's time the busiest reading thread was on a processor
    Samples latency;      // a post's reply
    Samples lineLatency;  // a post's line in the last stream
    bool cut = false;     // the server closed a stream: the lines came faster than it writes them
};

// One step: every poster at its share of the rate for stepMs, then the drain.
Step RunStep(const Options& o, Readers& reader, LineClock& clock, std::vector<int>& sent,
             const std::vector<std::string>& keys, int rate) {
    Step step;
    step.rate = rate;
    const uint64_t linesBefore = reader.Lines();
    const double readerCpuBefore = reader.CpuSeconds();
    const int64_t t0 = NowNs(), end = t0 + int64_t(o.stepMs) * 1'000'000;
    const int64_t interval = rate > 0 ? int64_t(1e9 * o.posters / rate) : 0;
    std::vector<Samples> latency(size_t(o.posters));
    std::vector<std::string> faults(size_t(o.posters));
    std::vector<std::thread> threads;
    for (int p = 0; p < o.posters; ++p)
        threads.emplace_back([&, p] {
            // Posters start spread over one interval, so a paced rate is even.
            int64_t next = t0 + interval * p / o.posters;
            while (NowNs() < end) {
                if (interval > 0 && NowNs() < next) {
                    poll(nullptr, 0, RemainingMs(std::min(next, end)));
                    continue;
                }
                next += interval;
                const int seq = sent[size_t(p)] + 1;
                const std::string request =
                    Query("banner.html",
                          SaysToAll(PosterName(p), std::to_string(p) + "_" + std::to_string(seq)) +
                              (o.statusReply ? "&REPLY=status" : ""),
                          KeyCookie(o.port, keys[size_t(p)]));
                clock.Sent(p, seq);
                const int64_t s0 = NowNs();
                OneShotResult r = OneShot(o.port, request, kPostLimitNs);
                if (r.outcome != OneShotResult::kOk ||
                    !r.reply.starts_with(o.statusReply ? "HTTP/1.1 204 " : "HTTP/1.1 200 ")) {
                    faults[size_t(p)] = "poster " + std::to_string(p) + ": post " + std::to_string(seq) +
                                        (r.outcome == OneShotResult::kTimedOut ? " timed out" : " failed") +
                                        "; got " + Shown(r.reply);
                    return;
                }
                latency[size_t(p)].ms.push_back(double(NowNs() - s0) / 1e6);
                sent[size_t(p)] = seq;
            }
        });
    for (auto& t : threads) t.join();
    const int64_t postedNs = NowNs();
    for (const std::string& f : faults)
        if (!f.empty()) Fail(f);
    uint64_t total = 0;
    for (int s : sent) total += uint64_t(s);
    const uint64_t want = total * uint64_t(o.streams);
    const int64_t drainDeadline = NowNs() + kDrainLimitNs;
    while (reader.Lines() < want) {
        if (std::string f = reader.Fault(); !f.empty()) Fail(f);
        if (reader.Cut()) {
            step.cut = true;
            return step;
        }
        if (NowNs() > drainDeadline)
            Fail("after " + std::to_string(kDrainLimitNs / 1'000'000'000) + " s the streams held " +
                 std::to_string(reader.Lines()) + " of " + std::to_string(want) + " lines; first lacking: " +
                 reader.Lacking(sent));
        poll(nullptr, 0, 1);
    }
    if (reader.Lines() != want) Fail("more lines delivered than posted");
    const int64_t drainedNs = NowNs();
    uint64_t posts = 0;
    for (const Samples& l : latency) {
        posts += l.ms.size();
        step.latency.ms.insert(step.latency.ms.end(), l.ms.begin(), l.ms.end());
    }
    step.postsPerS = double(posts) / (double(postedNs - t0) / 1e9);
    step.linesPerS = double(reader.Lines() - linesBefore) / (double(drainedNs - t0) / 1e9);
    step.readerBusy = (reader.CpuSeconds() - readerCpuBefore) / (double(drainedNs - t0) / 1e9);
    step.lineLatency = reader.TakeLineTimes();
    return step;
}

Options Parse(int argc, char** argv) {
    Options o;
    const char* usage =
        "usage: posting_load --port PORT [--streams N] [--posters P] [--readers R] [--receive-buffer BYTES]\n"
        "       [--rates R,R,...] [--step-ms MS] [--reply banner|status] [--at-saturation unpaced|stop]\n"
        "  PORT: a running framechat on 127.0.0.1 (run it with --max-per-address 0 --post-rate 0\n"
        "        --registrations-per-minute 0)\n"
        "  rates are posts per second for all posters together; 0 means as fast as replies come\n"
        "  --reply status posts as the page's script does (REPLY=status, answered 204); banner: the page\n";
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--streams", Number(o.streams, 1, kMaxStreams)},
                  {"--posters", Number(o.posters, 1, kMaxPosters)},
                  {"--readers", Number(o.readers, 1, kMaxReaders)},
                  {"--receive-buffer", Number(o.receiveBuffer, 0, kMaxReceiveBuffer)},
                  {"--step-ms", Number(o.stepMs, 100, kMaxStepMs)},
                  {"--reply", Switch(o.statusReply, "status", "banner")},
                  {"--at-saturation", Switch(o.unpacedAtSaturation, "unpaced", "stop")},
                  {"--rates", Numbers(o.rates, 0, INT32_MAX)}},
                 usage);
    if (o.posters > o.streams) ExitWithUsage(usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    return RunTool("posting_load", [&] {
        RaiseOpenFilesLimit(o.streams + o.posters + 64);
        const std::vector<std::string> keys = Enter(o.port, o.streams, PosterName);
        std::vector<Fd> fds(size_t(o.streams));
        Exchanges(o.port, Exchanges::Kind::Stream)
            .Run(
                o.streams,
                [&](int u) { return Query("body.html", "USER=" + PosterName(u), KeyCookie(o.port, keys[size_t(u)])); },
                [&](int u, Fd fd, const std::string&) {
                    if (o.receiveBuffer > 0 &&
                        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer) < 0)
                        FailErrno("setsockopt SO_RCVBUF");
                    fds[size_t(u)] = std::move(fd);
                });
        // As many reading threads as Readers makes of the streams.
        const int perReader = (o.streams + o.readers - 1) / o.readers;
        LineClock clock(o.posters, (o.streams + perReader - 1) / perReader);
        Readers reader(std::move(fds), o.readers, o.posters, clock);
        std::vector<int> sent(size_t(o.posters), 0);
        Step best;
        std::printf("streams %d, posters %d, %d ms per rate\n", o.streams, o.posters, o.stepMs);
        // Once a paced step falls short, one unpaced step shows what the server does at most.
        for (size_t i = 0; i < o.rates.size(); ++i) {
            const int rate = o.rates[i];
            Step s = RunStep(o, reader, clock, sent, keys, rate);
            if (s.cut) {
                std::printf("cut\t%d\t%d\n", o.streams, rate);
                break;
            }
            std::printf("step\t%d\t%d\t%.0f\t%.0f\t%.2f\t%.2f\t%.2f\t%.2f\t%.0f\n", o.streams, rate, s.postsPerS,
                        s.linesPerS, s.latency.Quantile(0.5), s.latency.Quantile(0.99), s.lineLatency.Quantile(0.5),
                        s.lineLatency.Quantile(0.99), s.readerBusy * 100);
            std::fflush(stdout);
            if (s.postsPerS > best.postsPerS) best = s;
            if (rate == 0) break;
            if (s.postsPerS < kSaturated * rate) {
                o.rates.resize(i + 1);
                if (o.unpacedAtSaturation) o.rates.push_back(0);
            }
        }
        uint64_t total = 0;
        for (int s : sent) total += uint64_t(s);
        // Our own CPU time, so a reading thread that saturates first can be told from the server.
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        const double cpu = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
        std::printf("result\t%d\t%.0f\t%.0f\t%llu\t%.2f\n", o.streams, best.postsPerS, best.linesPerS,
                    (unsigned long long)total, cpu);
    });
}
