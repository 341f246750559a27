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
// moment the last stream holds its line; no floor is measured then. --readers applies to it too.
//
// With --peer nchan or --peer redis the same is measured for a peer instead of framechat: N
// subscribers (nchan: GET /sub, a never-ending raw stream; Redis: SUBSCRIBE room), then messages
// of the same bytes as framechat's line, each timed from just before its publish's send (POST
// /pub; PUBLISH room) to the whole message in the last subscriber, and the floor after it.
//
// The reading side is part of every figure alike, which is why the ratio is the figure to trust
// on a busy machine. --readers T deals the sockets out over T threads, each with its own epoll
// set, so that a server that writes on several cores is not measured at the speed of one reading
// thread; each run says how busy the busiest reading thread was while it waited, and how many
// events each epoll_wait gave, and the server's CPU per post, thread by thread (or process by
// process).
//
// Limits: loopback only; every phase has a count and a time limit, and any failure ends the run
// with a message that says what was received.

#include "bench_net.h"
#include "bench_options.h"
#include "chat/time_text.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <map>
#include <optional>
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
constexpr int kMaxReaders = 16;

using namespace bench;

std::string Says(int post) { return "hello" + std::to_string(post); }

// The same bytes as the room's line, its number's marker included.
std::string Message(const std::string& poster, int post) {
    return wire::LineMark(post + 1) + wire::ChatLine(TimeText(), poster, "says", "all", Says(post));
}

// The line of a post as it must arrive, whatever its time of day and its number.
struct LineShape {
    std::string_view prefix = wire::kLineStart;
    std::string tail;  // from the closing parenthesis of the time to the end
    size_t maxSize = 0;

    // A peer's message: `tail` is the message and what follows it, `framing` the most bytes that
    // may come before it.
    LineShape(std::string tail, size_t framing) : prefix(), tail(std::move(tail)), maxSize(this->tail.size() + framing) {}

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

// One share of the reading side: an epoll loop over some of the client sockets, waiting until
// each one holds the whole line. Returns the time the last one completed.
class ReaderShard {
public:
    ReaderShard() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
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
    std::vector<Fd>& Fds() { return fds_; }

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
            if (n > 0) {
                ++wakeups_;
                events_ += size_t(n);
            }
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

    // Socket events handled, the epoll_wait calls that returned them, and the reading thread's
    // CPU and wall time in its waits.
    size_t events_ = 0, wakeups_ = 0;
    int64_t cpuNs_ = 0, wallNs_ = 0;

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

// The CPU time of the calling thread, in nanoseconds.
int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The reading side of every figure: the client sockets dealt out over one or more shards, each
// read by a thread of its own (with one, the caller's). Arm starts the wait before the line is
// sent; Wait gives the time the last stream held it. With several threads a writer that is
// faster than one reading thread is not measured as the reader's speed.
class LineReader {
public:
    explicit LineReader(int threads = 1) : shards_(size_t(std::max(threads, 1))) {}
    ~LineReader() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    void Add(Fd fd) { shards_[added_++ % shards_.size()].Add(std::move(fd)); }

    size_t Size() const {
        size_t n = 0;
        for (const ReaderShard& s : shards_) n += s.Size();
        return n;
    }

    // Hands the streams over, emptied here.
    std::vector<Fd> TakeAll() {
        std::vector<Fd> fds;
        for (ReaderShard& s : shards_) {
            for (Fd& fd : s.Fds()) fds.push_back(std::move(fd));
            s.CloseAll();
        }
        return fds;
    }

    void CloseAll() {
        for (ReaderShard& s : shards_) s.CloseAll();
    }

    void Arm(LineShape shape) {
        shape_.emplace(std::move(shape));
        armedNs_ = NowNs();
        if (shards_.size() == 1) return;
        results_.assign(shards_.size(), 0);
        errors_.assign(shards_.size(), std::string());
        threads_.clear();
        for (size_t i = 0; i < shards_.size(); ++i)
            threads_.emplace_back([this, i] {
                try {
                    const int64_t cpu = ThreadCpuNs();
                    results_[i] = shards_[i].WaitForLine(*shape_);
                    Account(shards_[i], ThreadCpuNs() - cpu, results_[i]);
                } catch (const std::exception& e) {
                    errors_[i] = e.what();
                }
            });
    }

    int64_t Wait() {
        if (shards_.size() == 1) {
            const int64_t cpu = ThreadCpuNs();
            const int64_t last = shards_[0].WaitForLine(*shape_);
            Account(shards_[0], ThreadCpuNs() - cpu, last);
            return last;
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (const std::string& error : errors_)
            if (!error.empty()) Fail(error);
        return *std::max_element(results_.begin(), results_.end());
    }

    // How busy the reading threads were while they waited (the busiest one's CPU over its wall
    // time), and the socket events per epoll_wait.
    std::string Note() const {
        size_t events = 0, wakeups = 0;
        double busiest = 0;
        for (const ReaderShard& s : shards_) {
            events += s.events_;
            wakeups += s.wakeups_;
            if (s.wallNs_ > 0) busiest = std::max(busiest, double(s.cpuNs_) / double(s.wallNs_));
        }
        char text[160];
        std::snprintf(text, sizeof text, "%zu reading thread(s), the busiest at %.0f%% of a core while waiting, %.1f events per epoll_wait",
                      shards_.size(), busiest * 100, wakeups ? double(events) / double(wakeups) : 0.0);
        return text;
    }

private:
    // Each shard's figures are written by its own thread alone, and read once it has been joined.
    void Account(ReaderShard& shard, int64_t cpuNs, int64_t lastNs) {
        shard.cpuNs_ += cpuNs;
        shard.wallNs_ += lastNs - armedNs_;
    }

    std::vector<ReaderShard> shards_;
    size_t added_ = 0;
    std::optional<LineShape> shape_;
    int64_t armedNs_ = 0;
    std::vector<std::thread> threads_;
    std::vector<int64_t> results_;
    std::vector<std::string> errors_;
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

// What is measured: framechat, or a peer that fans a message out to N subscribers.
enum class Peer { kFramechat, kNchan, kRedis };

struct Options {
    uint16_t port = 0;
    pid_t pid = 0;
    int streams = 0;
    int posts = kDefaultPosts;
    std::string prefix;
    bool statusReply = false;
    double busyRate = 0;  // posts a second; 0: one post at a time
    int busySeconds = 20;
    Peer peer = Peer::kFramechat;
    int readers = 1;  // reading threads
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
    // A failure below must not leave the posters running: their threads would end the program
    // before the failure is told.
    struct JoinPosters {
        std::vector<std::thread>& posters;
        std::atomic<size_t>& next;
        size_t slots;
        ~JoinPosters() {
            next = slots;
            for (auto& t : posters)
                if (t.joinable()) t.join();
        }
    } joinPosters{posters, next, slots};
    // Each stream's lines counted as they end; the k-th line of every stream is the same post.
    // The streams are dealt out over the reading threads (--readers), each with an epoll set of
    // its own, so that one reader does not set the pace of several loops.
    struct Reading {
        StreamBody body{"a stream"};
        std::string tail;
        size_t lines = 0;
    };
    std::vector<Reading> reading(streams.size());
    std::vector<std::atomic<uint32_t>> got(slots + 1);
    std::vector<std::atomic<int64_t>> lastNs(slots + 1);
    std::string firstText;  // stream 0's payload, which names each line's post; its reader's alone
    const int64_t deadline = t0 + int64_t(o.busySeconds) * 1'000'000'000 + kLineLimitNs * 3;
    const size_t readers = std::clamp<size_t>(size_t(o.readers), 1, streams.size());
    std::atomic<bool> stop{false};
    const auto read = [&](size_t shard) {
        Fd ep(epoll_create1(EPOLL_CLOEXEC));
        if (ep.Get() < 0) FailErrno("epoll_create1");
        for (size_t i = shard; i < streams.size(); i += readers) {
            epoll_event ev{EPOLLIN, {.u32 = uint32_t(i)}};
            if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, streams[i].Get(), &ev) < 0) FailErrno("epoll_ctl");
        }
        bool complete = false;  // every stream of the shard holds every line posted, once the posters are done
        epoll_event events[kMaxEvents];
        std::vector<char> buf(65536);
        while (!stop && (running > 0 || !complete)) {
            if (NowNs() > deadline) Fail("the busy room's lines did not reach every stream in time");
            const int n = epoll_wait(ep.Get(), events, kMaxEvents, 10);
            for (int e = 0; e < n; ++e) {
                const uint32_t i = events[e].data.u32;
                const ssize_t r = recv(streams[i].Get(), buf.data(), buf.size(), 0);
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r <= 0) Fail("stream " + std::to_string(i) + " ended in the busy room");
                Reading& s = reading[i];
                s.body.Take(std::string_view(buf.data(), size_t(r)), [&](std::string_view payload) {
                    if (i == 0) firstText.append(payload);
                    std::string text = s.tail;
                    text.append(payload);
                    for (size_t at = text.find(wire::kLineEnd); at != std::string::npos;
                         at = text.find(wire::kLineEnd, at + wire::kLineEnd.size())) {
                        const size_t k = s.lines++;
                        if (k < got.size() && got[k].fetch_add(1) + 1 == streams.size()) lastNs[k] = NowNs();
                    }
                    s.tail = text.substr(text.size() - std::min(text.size(), wire::kLineEnd.size() - 1));
                });
            }
            if (running == 0) {
                complete = true;
                for (size_t i = shard; i < streams.size() && complete; i += readers)
                    complete = reading[i].lines >= size_t(posted);
            }
        }
    };
    std::vector<std::string> errors(readers);
    std::vector<std::thread> readingThreads;
    for (size_t t = 0; t < readers; ++t)
        readingThreads.emplace_back([&, t] {
            try {
                read(t);
            } catch (const std::exception& e) {
                errors[t] = e.what();
                stop = true;
            }
        });
    for (auto& t : readingThreads) t.join();
    for (const std::string& error : errors)
        if (!error.empty()) Fail(error);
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
    std::string threads;          // the server's CPU per post, thread by thread
    std::string reader;           // how the reading side kept up
};

// The CPU of each of a server's threads (and of its children's, for a server of several
// processes), in nanoseconds by name; threads of one name add up.
// The process and its children (nginx's workers, say).
std::vector<pid_t> WithChildren(pid_t pid) {
    std::vector<pid_t> processes{pid};
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (const dirent* entry = proc ? readdir(proc.get()) : nullptr) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(") ");
        if (close == std::string::npos) continue;
        pid_t ppid = 0;
        if (std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == pid)
            processes.push_back(pid_t(std::atoi(entry->d_name)));
    }
    return processes;
}

std::map<std::string, int64_t> ThreadsCpuNs(pid_t pid) {
    std::map<std::string, int64_t> cpu;
    for (const pid_t process : WithChildren(pid)) {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
        while (const dirent* task = dir ? readdir(dir.get()) : nullptr) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(tasks + "/" + task->d_name + "/comm"), sched(tasks + "/" + task->d_name + "/schedstat");
            std::string name;
            long long ns = 0;
            if (std::getline(comm, name) && (sched >> ns)) cpu[process == pid ? name : name + " (child)"] += ns;
        }
    }
    return cpu;
}

// The server's CPU per timed post, thread by thread, from two readings.
std::string ThreadsNote(const std::map<std::string, int64_t>& before, const std::map<std::string, int64_t>& after,
                        int posts) {
    std::string note;
    for (const auto& [name, ns] : after) {
        const auto was = before.find(name);
        const double ms = double(ns - (was == before.end() ? 0 : was->second)) / 1e6 / posts;
        if (ms < 0.05) continue;
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f ms", note.empty() ? "" : ", ", name.c_str(), ms);
        note += part;
    }
    return note.empty() ? "nothing" : note;
}

// One post, timed from just before its send to the last stream's arrival.
double TimedPost(const Options& o, LineReader& reader, const std::string& key, int post) {
    const std::string poster = o.prefix + kPoster;
    Fd fd = ConnectNow(o.port);
    poll(nullptr, 0, kSettleMs);
    std::string request = Query("banner.html",
                                SaysToAll(poster, Says(post)) + (o.statusReply && !key.empty() ? "&REPLY=status" : ""),
                                KeyCookie(o.port, key));
    reader.Arm(LineShape(poster, post));
    const int64_t t0 = NowNs();
    SendAll(fd.Get(), request, t0 + kReplyLimitNs);
    const int64_t last = reader.Wait();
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
    LineReader reader(o.busyRate > 0 ? 1 : o.readers);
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
    const auto threadsBefore = ThreadsCpuNs(o.pid);
    for (int k = 1; k <= o.posts; ++k) result.latency.ms.push_back(TimedPost(o, reader, keys[0], k));
    result.threads = ThreadsNote(threadsBefore, ThreadsCpuNs(o.pid), o.posts);
    result.reader = reader.Note();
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
        const std::string line = Message(poster, post);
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

Samples MeasureFloor(const Options& o, std::string& readerNote) {
    const std::string poster = o.prefix + kPoster;
    const int rounds = o.posts + 1;
    FloorChild floor("fanout", o.streams, [&](const std::vector<Fd>& peers, int go, int report) {
        WriteFloorLines(peers, go, report, poster, rounds);
    });
    Samples samples;
    LineReader reader(o.readers);
    for (int i = 0; i < o.streams; ++i) reader.Add(ConnectNow(floor.Port()));
    for (int post = 0; post < rounds; ++post) {
        reader.Arm(LineShape(poster, post));
        floor.Order(post);
        const int64_t last = reader.Wait();
        const int64_t t0 = floor.Report<int64_t>(kReplyLimitNs);
        if (post > 0) samples.ms.push_back(double(last - t0) / 1e6);  // round 0 warms up
    }
    readerNote = reader.Note();
    floor.Finish();
    return samples;
}

// A peer's few lines of its protocol: how a subscriber asks, how it is answered, how a message
// is published and how it arrives.
struct PeerWire {
    std::string subscribe;
    std::string trailer;  // what follows a message in a subscriber's stream
    size_t framing = 0;   // the most bytes that come before it there

    // Whether `got` is the whole answer to a subscription; fails on one that cannot become it.
    bool Subscribed(const std::string& got) const {
        if (peer == Peer::kRedis) {
            static const std::string kAnswer = "*3\r\n$9\r\nsubscribe\r\n$4\r\nroom\r\n:1\r\n";
            if (kAnswer.compare(0, got.size(), got) != 0) Fail("redis: subscription answered " + Shown(got));
            return got.size() == kAnswer.size();
        }
        if (!std::string_view("HTTP/1.1 200 ").starts_with(got.substr(0, 13))) Fail("nchan: subscription answered " + Shown(got));
        if (got.size() > 4096) Fail("nchan: a subscription's header too long: " + Shown(got));
        return got.ends_with("\r\n\r\n");
    }

    std::string Publish(const std::string& message) const {
        if (peer == Peer::kRedis)
            return "*3\r\n$7\r\nPUBLISH\r\n$4\r\nroom\r\n$" + std::to_string(message.size()) + "\r\n" + message + "\r\n";
        return "POST /pub HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(message.size()) + "\r\nConnection: close\r\n\r\n" + message;
    }

    // Reads the publisher's answer and fails unless it is a success (for Redis: to every subscriber).
    void CheckPublished(int fd, int subscribers) const {
        const int64_t deadline = NowNs() + kReplyLimitNs;
        if (peer == Peer::kNchan) {
            const std::string reply = ReadUntilClosed(fd, deadline);
            if (!reply.starts_with("HTTP/1.1 201 ") && !reply.starts_with("HTTP/1.1 202 "))
                Fail("nchan: publish answered " + Shown(reply));
            return;
        }
        std::string reply;
        char buf[256];
        while (!reply.ends_with("\r\n")) {
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                reply.append(buf, size_t(r));
                if (reply.size() > sizeof buf) break;
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, RemainingMs(deadline)) == 0) Fail("redis: no answer to PUBLISH");
            } else {
                Fail("redis: PUBLISH's connection ended; got " + Shown(reply));
            }
        }
        if (reply != ":" + std::to_string(subscribers) + "\r\n") Fail("redis: PUBLISH answered " + Shown(reply));
    }

    Peer peer;
};

PeerWire WireOf(Peer peer) {
    if (peer == Peer::kRedis) return {"*2\r\n$9\r\nSUBSCRIBE\r\n$4\r\nroom\r\n", "\r\n", 64, peer};
    // nchan's http-raw-stream: each message as it came, then its separator, a newline.
    return {"GET /sub HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\n", 0, peer};
}

long RssKbWithChildren(pid_t pid) {
    long kb = 0;
    for (const pid_t process : WithChildren(pid)) kb += std::max(StatusKb(process, "VmRSS"), 0L);
    return kb;
}

// A peer's fan-out: N subscribers, then posts timed as framechat's are, from just before the
// publish's send (on a connection made beforehand) to the whole message in the last subscriber.
FramechatResult MeasurePeer(const Options& o) {
    const PeerWire wire = WireOf(o.peer);
    FramechatResult result;
    const long rssStart = RssKbWithChildren(o.pid);
    LineReader reader(o.readers);
    for (int i = 0; i < o.streams; ++i) {
        Fd fd = ConnectNow(o.port);
        const int64_t deadline = NowNs() + kReplyLimitNs;
        SendAll(fd.Get(), wire.subscribe, deadline);
        std::string got;
        for (char c; !wire.Subscribed(got);) {
            // One byte at a time: nothing past the answer may be taken from the stream.
            const ssize_t r = recv(fd.Get(), &c, 1, 0);
            if (r == 1) {
                got += c;
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd.Get(), POLLIN, 0};
                if (poll(&p, 1, RemainingMs(deadline)) == 0) Fail("subscriber " + std::to_string(i) + " not answered");
            } else {
                Fail("subscriber " + std::to_string(i) + " ended; got " + Shown(got));
            }
        }
        reader.Add(std::move(fd));
    }
    result.bytesPerStream = double(RssKbWithChildren(o.pid) - rssStart) * 1024.0 / o.streams;
    const std::string poster = o.prefix + kPoster;
    const auto timed = [&](int post) {
        Fd fd = ConnectNow(o.port);
        poll(nullptr, 0, kSettleMs);
        const std::string message = Message(poster, post);
        reader.Arm(LineShape(message + wire.trailer, wire.framing));
        const int64_t t0 = NowNs();
        SendAll(fd.Get(), wire.Publish(message), t0 + kReplyLimitNs);
        const int64_t last = reader.Wait();
        wire.CheckPublished(fd.Get(), o.streams);
        return double(last - t0) / 1e6;
    };
    timed(0);  // warm-up, not counted
    const auto threadsBefore = ThreadsCpuNs(o.pid);
    for (int k = 1; k <= o.posts; ++k) result.latency.ms.push_back(timed(k));
    result.threads = ThreadsNote(threadsBefore, ThreadsCpuNs(o.pid), o.posts);
    result.reader = reader.Note();
    reader.CloseAll();
    return result;
}

Options Parse(int argc, char** argv) {
    Options o;
    o.prefix = "b" + std::to_string(getpid()) + "u";  // names no earlier run has taken
    std::string peer = "framechat";
    const std::string usage =
        "usage: fanout_bench --port PORT --pid PID --streams N [--posts K] [--prefix NAME]\n"
        "         [--reply banner|status] [--busy-rate R] [--busy-seconds S]\n"
        "         [--peer framechat|nchan|redis] [--readers T]\n"
        "  PORT, PID: a running framechat (or peer) on 127.0.0.1; N streams (1.." + std::to_string(kMaxStreams) +
        "); K timed posts (1.." + std::to_string(kMaxPosts) + ", default " + std::to_string(kDefaultPosts) + ")\n"
        "  nchan: GET /sub subscribes, POST /pub publishes; redis: SUBSCRIBE and PUBLISH on channel room\n"
        "  T: threads reading the streams (1.." + std::to_string(kMaxReaders) + ", default 1)\n";
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--pid", Number<pid_t>(o.pid, 1, INT32_MAX), kRequired},
                  {"--streams", Number(o.streams, 1, kMaxStreams), kRequired},
                  {"--posts", Number(o.posts, 1, kMaxPosts)},
                  {"--prefix", Text(o.prefix)},
                  {"--reply", Switch(o.statusReply, "status", "banner")},
                  {"--busy-rate", Real(o.busyRate, 0, 1e5)},
                  {"--busy-seconds", Number(o.busySeconds, 1, kMaxBusySeconds)},
                  {"--peer", OneOf(peer, {"framechat", "nchan", "redis"})},
                  {"--readers", Number(o.readers, 1, kMaxReaders)}},
                 usage);
    o.peer = peer == "nchan" ? Peer::kNchan : peer == "redis" ? Peer::kRedis : Peer::kFramechat;
    if (o.peer != Peer::kFramechat && o.busyRate > 0) ExitWithUsage(usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    std::setlocale(LC_TIME, "");  // the time text as the server, started alike, writes it
    return RunTool("fanout", [&] {
        RaiseOpenFilesLimit(o.streams + kSpareDescriptors);
        const bool framechat = o.peer == Peer::kFramechat;
        const FramechatResult fc = framechat ? MeasureFramechat(o) : MeasurePeer(o);
        if (o.busyRate > 0) return;
        std::string floorReader;
        const Samples floor = MeasureFloor(o, floorReader);
        const double fcMedian = fc.latency.Quantile(0.5), floorMedian = floor.Quantile(0.5);
        const char* name = framechat ? "framechat" : o.peer == Peer::kNchan ? "nchan" : "redis";
        std::printf("streams %d, posts %d\n", o.streams, o.posts);
        std::printf("  %-10s median %8.3f ms  p90 %8.3f ms\n", name, fcMedian, fc.latency.Quantile(0.9));
        std::printf("  floor      median %8.3f ms  p90 %8.3f ms\n", floorMedian, floor.Quantile(0.9));
        std::printf("  ratio      %.2f (median %s / median floor)\n", fcMedian / floorMedian, name);
        if (framechat)
            std::printf("  memory     %.0f bytes per open stream, %.0f per user with its registration\n",
                        fc.bytesPerStream, fc.bytesPerUser);
        else
            std::printf("  memory     %.0f bytes per subscriber (every process of the server)\n", fc.bytesPerStream);
        // Flat from a thousand streams to twenty thousand when registering and finding do not
        // grow with the room.
        if (framechat) std::printf("  set-up     %.1f us of server CPU per user entered and stream opened\n", fc.setupUsPerStream);
        std::printf("  server     CPU per post: %s\n", fc.threads.c_str());
        std::printf("  reading    %s: %s; floor: %s\n", name, fc.reader.c_str(), floorReader.c_str());
        // One line that scripts collect into a table.
        std::printf("result\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.2f\t%.0f\t%s\n", o.streams, fcMedian,
                    fc.latency.Quantile(0.9), floorMedian, floor.Quantile(0.9), fcMedian / floorMedian,
                    fc.bytesPerStream, framechat ? std::to_string(int64_t(fc.bytesPerUser + 0.5)).c_str() : "-");
    });
}
