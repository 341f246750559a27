// Room cost: what a room of N people costs the server, as the pages with JavaScript use it. In one
// run against one server it measures, in this order:
//
//   lone    a post while everyone has entered but only one stream is open: what a post costs
//           beyond its fan-out (the request, the line, the reply, and the walk over the people);
//   post    with every stream open, one post at a time, each waited for until every stream holds it: the server's CPU per
//           post, the bytes written into all streams, the bytes of the post's reply;
//   poll    a banner request without a query, as a page asks for the list of people: CPU, bytes;
//   entry   a person entering as a page with JavaScript does (frames.html, the banner's entry post,
//           the body frame's stream, the script's own stream, the frame's closed as the page
//           stops it, and with --pages markers the script's one fetch of the list; the earlier
//           pages' server ended the frame's itself): CPU, the bytes into the streams
//           of the others and the bytes to the one entering;
//   idle    the server's CPU share while the streams are open and nobody posts;
//   busy    posts started on a schedule of --busy-rate a second for --busy-seconds, whatever the
//           replies do (people do not wait for each other): the CPU share over the step or until
//           every stream holds every line, if later; the posts answered, the reply latency;
//   floor   the fan-out alone: a forked child writes the post's line into N loopback connections
//           in a plain loop of send() calls, and its own CPU per line is the floor of a post.
//
// --pages polling is the earlier pages': posts are answered with the banner, no list is fetched on
// entry, and the list is polled instead (its cost is the poll's, times N/4 a second, worked out by
// the script). --pages markers posts with REPLY=status and expects 204.
//
// CPU is the sum of the server's threads' run time (exact to the nanosecond), read once it has
// stopped moving; of it, the user part (in clock ticks, so only over many posts) is the server's
// own work, where the system part is mostly the sockets' writes, which the floor also pays. Every stream is read by a few threads that decode it as chunked HTTP and count
// lines; each step waits until every stream holds every line it should. Limits: loopback only;
// every reply and wait has a time limit, and the first fault (a reply of the wrong status, a
// stream that ends, a line missing) ends the run with a message naming it.

#include "bench_net.h"
#include "bench_options.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace bench;

namespace {

constexpr int kMaxPeople = 19'000;
constexpr int kMaxCount = 100'000;
constexpr int kBusyPosters = 32;  // posts in flight at most: enough for a server that keeps up
constexpr int64_t kReplyLimitNs = 30'000'000'000;
constexpr int64_t kLinesLimitNs = 60'000'000'000;
constexpr int64_t kBusyOverrunNs = 10'000'000'000;  // slots not started by then are not posted
constexpr int kSettleMs = 20;
constexpr int kLonePosts = 1000;
using wire::kLineEnd;

struct Options {
    uint16_t port = 0;
    pid_t pid = 0;
    int people = 0;
    bool markers = true;  // the current pages; false: the earlier ones, which poll
    int posts = 50, polls = 50, entries = 20;
    int idleSeconds = 30, busySeconds = 20;
    double busyRate = 0;  // 0: no busy step
    int readers = 2;
};

std::string PersonName(int u) { return "p" + std::to_string(u); }

// A banner request without a query: it posts nothing and brings the list of people.
std::string ListRequest(uint16_t port, const std::string& key) {
    return "GET /banner.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + KeyCookie(port, key) + "\r\n";
}

// One stream's bytes, decoded as chunked HTTP (or, for the floor's connections, taken raw); a
// line is counted where its end arrives. A stream that opens in a room with lines gets the last of
// them replayed, and they arrive after its opening, at whatever time: a line whose number
// ("<!--line:N-->") is no newer than the room's newest when the stream joined the readers is that
// replay, and is not counted. Lines without a number (an earlier build's, the floor's) all count.
struct Stream {
    Fd fd;
    bool chunked = true;
    StreamBody body{"a stream"};
    std::string partial;             // the payload since the last line end
    int64_t replayedThrough = 0;     // lines numbered up to this one are the replay
    int64_t newest = 0;              // the highest line number this stream has counted
    uint64_t replayBytes = 0;        // the replayed lines' bytes, line ends included
    uint64_t count = 0;              // lines so far
    uint64_t base = 0;               // the count when the timed lines began
    std::string* record = nullptr;   // where the payload is kept while lines are timed, or nowhere

    static constexpr std::string_view kNumber = "<!--line:";
    static constexpr size_t kMaxPartial = 1 << 20;  // a line is far shorter: a stream without line ends

    bool Counts(std::string_view line) {
        const size_t at = line.rfind(kNumber);
        if (at == std::string_view::npos) return true;
        int64_t number = 0;
        const char* digits = line.data() + at + kNumber.size();
        if (std::from_chars(digits, line.data() + line.size(), number).ec != std::errc()) return true;
        if (number <= replayedThrough) {
            replayBytes += line.size() + kLineEnd.size();
            return false;
        }
        newest = std::max(newest, number);
        return true;
    }

    uint64_t TakePayload(std::string_view data) {
        if (record) record->append(data);
        partial.append(data);
        uint64_t lines = 0;
        size_t from = 0;
        for (size_t at = partial.find(kLineEnd); at != std::string::npos; at = partial.find(kLineEnd, from)) {
            if (Counts(std::string_view(partial).substr(from, at - from))) ++lines;
            from = at + kLineEnd.size();
        }
        partial.erase(0, from);
        if (partial.size() > kMaxPartial) Fail(body.Who() + ": no line end in " + std::to_string(kMaxPartial) + " bytes");
        return lines;
    }

    uint64_t Take(std::string_view data) {
        if (!chunked) return TakePayload(data);
        uint64_t lines = 0;
        body.Take(data, [&](std::string_view payload) { lines += TakePayload(payload); });
        return lines;
    }
};

// When the last stream got each of the timed lines (in the order the streams get them), and one
// stream's text, which says which post each line is.
struct LineTimes {
    explicit LineTimes(size_t lines, size_t streams) : streams(streams), got(lines), lastNs(lines) {}
    const size_t streams;
    std::vector<std::atomic<size_t>> got;
    std::vector<std::atomic<int64_t>> lastNs;
    std::string text;

    void Arrived(uint64_t from, uint64_t to) {
        for (uint64_t k = from; k < to && k < got.size(); ++k)
            if (++got[k] == streams) lastNs[k] = NowNs();
    }
};

// Streams shared out over a few reading threads; streams may be added while they read.
class Readers {
public:
    explicit Readers(int threads) {
        for (int t = 0; t < threads; ++t) threads_.push_back(std::make_unique<Thread>());
    }
    // A stream joins once every line so far has reached every stream: those are its replay.
    void Add(Fd fd, bool chunked) { threads_[added_++ % threads_.size()]->Add(std::move(fd), chunked, Newest()); }
    size_t Streams() const { return added_; }
    uint64_t Lines() const {
        uint64_t n = 0;
        for (const auto& t : threads_) n += t->lines;
        return n;
    }
    // The bytes of the lines replayed to streams as they opened, so far.
    uint64_t ReplayBytes() const {
        uint64_t n = 0;
        for (const auto& t : threads_) n += t->replayBytes;
        return n;
    }
    // The highest line number any stream has counted.
    int64_t Newest() const {
        int64_t n = 0;
        for (const auto& t : threads_) n = std::max(n, t->newest.load());
        return n;
    }
    uint64_t Bytes() const {
        uint64_t n = 0;
        for (const auto& t : threads_) n += t->bytes;
        return n;
    }
    // Waits until the streams hold `want` lines in all; fails on a fault, on more, or at the limit.
    void WaitForLines(uint64_t want, const std::string& what) const {
        const int64_t deadline = NowNs() + kLinesLimitNs;
        while (Lines() < want) {
            CheckFault();
            if (NowNs() > deadline)
                Fail(what + ": the streams held " + std::to_string(Lines()) + " of " + std::to_string(want) + " lines");
            poll(nullptr, 0, 1);
        }
        if (Lines() > want) Fail(what + ": more lines than were posted");
    }
    // Times every line the streams get from now on, up to `lines` of them.
    void StartTiming(std::shared_ptr<LineTimes> times) {
        bool first = true;
        for (const auto& t : threads_) {
            std::lock_guard lock(t->mutex);
            for (const auto& s : t->streams) {
                s->base = s->count;
                if (std::exchange(first, false)) s->record = &times->text;
            }
            t->times = times;
        }
    }
    void StopTiming() {
        for (const auto& t : threads_) {
            std::lock_guard lock(t->mutex);
            for (const auto& s : t->streams) s->record = nullptr;
            t->times.reset();
        }
    }
    void CheckFault() const {
        for (const auto& t : threads_) {
            std::lock_guard lock(t->mutex);
            if (!t->fault.empty()) Fail(t->fault);
        }
    }

private:
    struct Thread {
        Fd ep{epoll_create1(EPOLL_CLOEXEC)};
        std::mutex mutex;
        std::vector<std::unique_ptr<Stream>> streams;
        std::string fault;
        std::atomic<uint64_t> lines{0}, bytes{0};
        std::atomic<int64_t> newest{0};
        std::atomic<uint64_t> replayBytes{0};
        std::atomic<bool> stop{false};
        std::shared_ptr<LineTimes> times;  // under the mutex
        std::thread thread{[this] { Run(); }};

        ~Thread() {
            stop = true;
            thread.join();
        }
        void Add(Fd fd, bool chunked, int64_t replayedThrough) {
            std::lock_guard lock(mutex);
            auto s = std::make_unique<Stream>();
            s->fd = std::move(fd);
            s->chunked = chunked;
            s->replayedThrough = replayedThrough;
            epoll_event ev{EPOLLIN, {.ptr = s.get()}};
            if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, s->fd.Get(), &ev) < 0) FailErrno("epoll_ctl");
            streams.push_back(std::move(s));
        }
        void Run() {
            epoll_event events[kMaxEvents];
            char buf[65536];
            while (!stop) {
                const int n = epoll_wait(ep.Get(), events, kMaxEvents, 100);
                std::lock_guard lock(mutex);
                try {
                    for (int e = 0; e < n; ++e) {
                        Stream& s = *static_cast<Stream*>(events[e].data.ptr);
                        const ssize_t r = recv(s.fd.Get(), buf, sizeof buf, 0);
                        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                        if (r <= 0) Fail(r == 0 ? "a stream was closed by the server" : "recv on a stream failed");
                        bytes += uint64_t(r);
                        const uint64_t replayed = s.replayBytes;
                        const uint64_t got = s.Take(std::string_view(buf, size_t(r)));
                        replayBytes += s.replayBytes - replayed;
                        if (times) times->Arrived(s.count - s.base, s.count + got - s.base);
                        s.count += got;
                        lines += got;
                        if (s.newest > newest) newest = s.newest;
                    }
                } catch (const std::exception& e) {
                    fault = e.what();
                    return;
                }
            }
        }
    };

    std::vector<std::unique_ptr<Thread>> threads_;
    size_t added_ = 0;
};

// The server's CPU nanoseconds once they have stopped moving.
int64_t SettledCpuNs(pid_t pid) {
    return Settled([pid] { return CpuNs(pid); }, kSettleMs, 50);
}

// A one-shot request that must be answered with `status` ("200", "204"); returns the reply's bytes.
size_t Ask(const Options& o, const std::string& request, std::string_view status, const std::string& what) {
    const OneShotResult r = OneShot(o.port, request, kReplyLimitNs);
    if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 " + std::string(status) + " "))
        Fail(what + (r.outcome == OneShotResult::kTimedOut ? " timed out" : " not answered " + std::string(status)) +
             "; got " + Shown(r.reply));
    return r.bytes;
}

Fd OpenStream(const Options& o, const std::string& params, const std::string& key) {
    return bench::OpenStream(o.port, Query("body.html", params, KeyCookie(o.port, key)));
}

class Room {
public:
    // Everyone enters; only the first person's stream is opened, until OpenStreams.
    explicit Room(const Options& o) : o_(o), readers_(o.readers) {
        keys_ = Enter(o.port, o.people, PersonName, Keys::IfGiven);
        OpenStreams(0, 1);
    }

    // The streams of everyone else.
    void OpenStreams() { OpenStreams(1, o_.people); }

    std::string PostRequest(int person, const std::string& says) const {
        return Query("banner.html", SaysToAll(PersonName(person), says) + (o_.markers ? "&REPLY=status" : ""),
                     KeyCookie(o_.port, keys_[size_t(person)]));
    }
    std::string_view PostStatus() const { return o_.markers ? "204" : "200"; }

    struct PostCost {
        double cpuUs = 0, userUs = 0, streamBytes = 0, replyBytes = 0;
    };
    PostCost Posts(int count) {
        Post(0, "warm");
        PostCost c;
        const uint64_t bytes0 = readers_.Bytes();
        const int64_t cpu0 = SettledCpuNs(o_.pid);
        const double user0 = UserAndSystemSeconds(o_.pid).first;
        for (int k = 1; k <= count; ++k) c.replyBytes += double(Post(k % o_.people, "cost_" + std::to_string(k)));
        c.cpuUs = double(SettledCpuNs(o_.pid) - cpu0) / 1e3 / count;
        c.userUs = (UserAndSystemSeconds(o_.pid).first - user0) * 1e6 / count;
        c.streamBytes = double(readers_.Bytes() - bytes0) / count;
        c.replyBytes /= count;
        return c;
    }

    struct PollCost {
        double cpuUs = 0, bytes = 0;
    };
    PollCost Polls() {
        PollCost c;
        const int64_t cpu0 = SettledCpuNs(o_.pid);
        for (int k = 0; k < o_.polls; ++k) c.bytes += double(Ask(o_, ListRequest(o_.port, keys_[0]), "200", "a banner poll"));
        c.cpuUs = double(SettledCpuNs(o_.pid) - cpu0) / 1e3 / o_.polls;
        c.bytes /= o_.polls;
        return c;
    }

    struct EntryCost {
        double cpuUs = 0, streamBytes = 0, ownBytes = 0;
    };
    EntryCost Entries() {
        EntryCost c;
        const uint64_t bytes0 = readers_.Bytes(), replay0 = readers_.ReplayBytes();
        const int64_t cpu0 = SettledCpuNs(o_.pid);
        for (int k = 0; k < o_.entries; ++k) c.ownBytes += double(Enter1(k));
        c.cpuUs = double(SettledCpuNs(o_.pid) - cpu0) / 1e3 / o_.entries;
        // The replay reaches the one entering, on the script's stream, not the others.
        const uint64_t replayed = readers_.ReplayBytes() - replay0;
        c.streamBytes = double(readers_.Bytes() - bytes0 - replayed) / o_.entries;
        c.ownBytes = (c.ownBytes + double(replayed)) / o_.entries;
        return c;
    }

    // The CPU share while nobody posts, and the bytes that reached the streams meanwhile.
    std::pair<double, uint64_t> Idle() {
        const uint64_t bytes0 = readers_.Bytes();
        const int64_t cpu0 = CpuNs(o_.pid), t0 = NowNs();
        poll(nullptr, 0, o_.idleSeconds * 1000);
        const double share = double(CpuNs(o_.pid) - cpu0) / double(NowNs() - t0);
        readers_.CheckFault();
        return {share, readers_.Bytes() - bytes0};
    }

    struct BusyCost {
        double cpuShare = 0, userShare = 0, postsPerS = 0;
        int posted = 0, unsent = 0;
        Samples latency;
        Samples toLast;  // from a post's request to its line in the last stream
    };
    BusyCost Busy() {
        BusyCost c;
        const int slots = int(std::lround(o_.busyRate * o_.busySeconds));
        const uint64_t lines0 = readers_.Lines();
        std::atomic<int> next{0};
        std::vector<Samples> latency(kBusyPosters);
        std::vector<std::string> faults(kBusyPosters);
        std::atomic<int> posted{0}, unsent{0};
        std::vector<int64_t> startNs(size_t(slots), 0);
        const auto times = std::make_shared<LineTimes>(size_t(slots), readers_.Streams());
        readers_.StartTiming(times);
        const int64_t cpu0 = CpuNs(o_.pid), t0 = NowNs();
        const double user0 = UserAndSystemSeconds(o_.pid).first;
        const int64_t lastStart = t0 + int64_t(o_.busySeconds) * 1'000'000'000 + kBusyOverrunNs;
        std::vector<std::thread> threads;
        for (int t = 0; t < kBusyPosters; ++t)
            threads.emplace_back([&, t] {
                for (int slot; (slot = next++) < slots;) {
                    const int64_t due = t0 + int64_t(double(slot) * 1e9 / o_.busyRate);
                    if (NowNs() < due) poll(nullptr, 0, RemainingMs(due));
                    if (NowNs() > lastStart || !faults[size_t(t)].empty()) {
                        ++unsent;
                        continue;
                    }
                    try {
                        const int64_t s0 = NowNs();
                        startNs[size_t(slot)] = s0;
                        Ask(o_, PostRequest(slot % o_.people, "busy_" + std::to_string(slot)), PostStatus(), "a busy post");
                        latency[size_t(t)].ms.push_back(double(NowNs() - s0) / 1e6);
                        ++posted;
                    } catch (const std::exception& e) {
                        faults[size_t(t)] = e.what();
                    }
                }
            });
        for (auto& t : threads) t.join();
        for (const std::string& f : faults)
            if (!f.empty()) Fail(f);
        readers_.WaitForLines(lines0 + uint64_t(posted) * readers_.Streams(), "busy room");
        readers_.StopTiming();
        // The k-th line every stream got is the post one stream's text names k-th.
        size_t k = 0;
        for (size_t at = times->text.find("busy_"); at != std::string::npos; at = times->text.find("busy_", at + 1), ++k) {
            const int slot = std::atoi(times->text.c_str() + at + 5);
            if (k < times->lastNs.size() && slot >= 0 && slot < slots && startNs[size_t(slot)] > 0)
                c.toLast.ms.push_back(double(times->lastNs[k] - startNs[size_t(slot)]) / 1e6);
        }
        // The room is busy for the whole step, however soon its lines are out.
        const int64_t stepEnd = t0 + int64_t(o_.busySeconds) * 1'000'000'000;
        if (NowNs() < stepEnd) poll(nullptr, 0, RemainingMs(stepEnd));
        const int64_t t1 = NowNs();
        c.cpuShare = double(CpuNs(o_.pid) - cpu0) / double(t1 - t0);
        c.userShare = (UserAndSystemSeconds(o_.pid).first - user0) * 1e9 / double(t1 - t0);
        c.posted = posted;
        c.unsent = unsent;
        c.postsPerS = posted / (double(t1 - t0) / 1e9);
        for (const Samples& l : latency) c.latency.ms.insert(c.latency.ms.end(), l.ms.begin(), l.ms.end());
        return c;
    }

private:
    void OpenStreams(int first, int end) {
        Exchanges(o_.port, Exchanges::Kind::Stream)
            .Run(end - first,
                 [&](int i) {
                     return Query("body.html", "USER=" + PersonName(first + i), KeyCookie(o_.port, keys_[size_t(first) + size_t(i)]));
                 },
                 [&](int, Fd fd, const std::string&) { readers_.Add(std::move(fd), true); });
    }

    // One post, waited for until its reply has closed and every stream holds it; the reply's bytes.
    size_t Post(int person, const std::string& says) {
        const uint64_t want = readers_.Lines() + readers_.Streams();
        const size_t bytes = Ask(o_, PostRequest(person, says), PostStatus(), "a post");
        readers_.WaitForLines(want, "a post");
        return bytes;
    }

    // One person enters as the page does; returns the bytes the server sent them.
    size_t Enter1(int k) {
        const std::string name = "e" + std::to_string(k);
        const uint64_t want = readers_.Lines() + readers_.Streams();  // the entry line, everywhere
        const OneShotResult entry = OneShot(o_.port, Query("frames.html", "USER=" + name + "&SAYS="), kReplyLimitNs);
        if (entry.outcome != OneShotResult::kOk || entry.reply.find("<frameset") == std::string::npos)
            Fail(name + ": entry not answered with the frameset; got " + Shown(entry.reply));
        const std::string key = KeyOfEntry(entry.reply, o_.port);
        size_t bytes = entry.bytes;
        bytes += Ask(o_, Query("banner.html", "USER=" + name + "&ACTION=enters&WHOTO=the+room&SAYS=", KeyCookie(o_.port, key)),
                     "200", name + ": the entry post");
        // The frame's stream, then the script's. The current page stops the frame once its own
        // stream answers (a person may hold a stream in each tab, so the server ends neither);
        // the earlier pages' server ended the frame's stream itself: read to its close.
        Fd frame = OpenStream(o_, "USER=" + name, key);
        Fd script = OpenStream(o_, "USER=" + name + "&READER=script", key);
        bytes += 2 * wire::kStreamOpening.size();
        if (o_.markers)
            frame.Reset();
        else
            bytes += ReadUntilClosed(frame.Get(), NowNs() + kReplyLimitNs).size();
        if (o_.markers)
            bytes += Ask(o_, ListRequest(o_.port, key), "200", name + ": the list after the stream opened");
        readers_.WaitForLines(want, name + " entering");
        readers_.Add(std::move(script), true);
        return bytes;
    }

    const Options& o_;
    Readers readers_;
    std::vector<std::string> keys_;
};

// The floor's writing side: writes each round's line into every peer and, once the parent closes
// its pipe, reports the CPU its rounds took.
void WriteFloorLines(const std::vector<Fd>& peers, int go, int report) {
    int64_t cpuNs = 0;
    for (int post; read(go, &post, sizeof post) == sizeof post;) {
        const std::string line = wire::ChatLine("12:00:00", "p1", "says", "all", "cost_" + std::to_string(post));
        timespec a{}, b{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
        for (const Fd& peer : peers)
            if (send(peer.Get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
                FailErrno("floor: send");
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
        cpuNs += (int64_t(b.tv_sec) - a.tv_sec) * 1'000'000'000 + (b.tv_nsec - a.tv_nsec);
    }
    if (write(report, &cpuNs, sizeof cpuNs) != sizeof cpuNs) Fail("floor: the report");
}

// The floor's CPU per line written into `streams` connections, in microseconds.
double FloorCpuUs(const Options& o, int streams) {
    FloorChild floor("room_cost", streams, WriteFloorLines);
    int64_t cpuNs = -1;
    {
        Readers readers(o.readers);
        for (int i = 0; i < streams; ++i) readers.Add(ConnectNow(floor.Port()), false);
        for (int post = 0; post <= o.posts; ++post) {  // round 0 warms up, and is counted too
            floor.Order(post);
            readers.WaitForLines(uint64_t(streams) * uint64_t(post + 1), "floor");
        }
        floor.CloseOrders();
        cpuNs = floor.Report<int64_t>(kReplyLimitNs);
    }
    floor.Finish();
    return double(cpuNs) / 1e3 / (o.posts + 1);
}

Options Parse(int argc, char** argv) {
    Options o;
    const std::string usage =
        "usage: room_cost --port PORT --pid PID --people N [--pages markers|polling] [--posts K]\n"
        "         [--polls K] [--entries K] [--idle-seconds S] [--busy-seconds S] [--busy-rate R]\n"
        "         [--readers T]\n"
        "  PORT, PID: a running framechat on 127.0.0.1 with no share per address and no limits on\n"
        "  posts or entries; N people (1.." + std::to_string(kMaxPeople) + "); R posts a second in the busy step (0: none)\n";
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--pid", Number<pid_t>(o.pid, 1, INT32_MAX), kRequired},
                  {"--people", Number(o.people, 1, kMaxPeople), kRequired},
                  {"--pages", Switch(o.markers, "markers", "polling")},
                  {"--posts", Number(o.posts, 1, kMaxCount)},
                  {"--polls", Number(o.polls, 1, kMaxCount)},
                  {"--entries", Number(o.entries, 1, kMaxCount)},
                  {"--idle-seconds", Number(o.idleSeconds, 1, 3600)},
                  {"--busy-seconds", Number(o.busySeconds, 1, 3600)},
                  {"--busy-rate", Real(o.busyRate, 0, 1e5)},
                  {"--readers", Number(o.readers, 1, 64)}},
                 usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    return RunTool("room_cost", [&] {
        // The room's streams, the entrants' and the busy posts' connections, or the floor's.
        RaiseOpenFilesLimit(o.people + o.entries + kBusyPosters + 64);
        Room::PostCost lone, post;
        Room::PollCost list;
        Room::EntryCost entry;
        Room::BusyCost busy;
        std::pair<double, uint64_t> idle;
        int streams = 0;
        {
            Room room(o);
            // Cheap with one stream, so many more of them: the user part counts in clock ticks.
            lone = room.Posts(std::max(o.posts, kLonePosts));
            room.OpenStreams();
            post = room.Posts(o.posts);
            list = room.Polls();
            entry = room.Entries();
            idle = room.Idle();
            if (o.busyRate > 0) busy = room.Busy();
            streams = o.people + o.entries;
        }
        const double floorUs = FloorCpuUs(o, o.people);
        std::printf("people %d (%s pages)\n", o.people, o.markers ? "current" : "polling");
        std::printf("  lone   %9.1f us CPU (user %.1f), one stream open, reply %.0f bytes\n", lone.cpuUs, lone.userUs,
                    lone.replyBytes);
        std::printf("  post   %9.1f us CPU (user %.1f; floor %.1f), %.0f bytes into the streams, reply %.0f bytes\n",
                    post.cpuUs, post.userUs, floorUs, post.streamBytes, post.replyBytes);
        std::printf("  poll   %9.1f us CPU, %.0f bytes\n", list.cpuUs, list.bytes);
        std::printf("  entry  %9.1f us CPU, %.0f bytes into the streams, %.0f bytes to the one entering\n",
                    entry.cpuUs, entry.streamBytes, entry.ownBytes);
        std::printf("  idle   %9.3f %% of a core for %d s, %llu bytes into the streams\n", idle.first * 100,
                    o.idleSeconds, (unsigned long long)idle.second);
        if (o.busyRate > 0)
            std::printf("  busy   %9.1f %% of a core (user %.1f %%) at %.1f posts/s asked into %d streams: %d posted "
                        "(%.1f/s), %d not sent, reply p50 %.2f ms, p99 %.2f ms, to the last stream p50 %.1f ms, "
                        "p99 %.1f ms\n",
                        busy.cpuShare * 100, busy.userShare * 100, o.busyRate, streams, busy.posted, busy.postsPerS, busy.unsent,
                        busy.latency.Quantile(0.5), busy.latency.Quantile(0.99), busy.toLast.Quantile(0.5),
                        busy.toLast.Quantile(0.99));
        // One line that the script collects into its tables.
        std::printf("result\t%d\t%.1f\t%.1f\t%.1f\t%.0f\t%.0f\t%.1f\t%.0f\t%.1f\t%.0f\t%.0f\t%.5f\t%.2f\t%.1f\t%d\t%d"
                    "\t%.4f\t%.4f\t%.2f\t%.2f\t%.1f\t%.1f\t%.1f\t%.1f\n",
                    o.people, post.cpuUs, post.userUs, floorUs, post.streamBytes, post.replyBytes, list.cpuUs, list.bytes,
                    entry.cpuUs, entry.streamBytes, entry.ownBytes, idle.first, o.busyRate, busy.postsPerS,
                    busy.posted, busy.unsent, busy.cpuShare, busy.userShare, busy.latency.Quantile(0.5),
                    busy.latency.Quantile(0.99), lone.cpuUs, lone.userUs, busy.toLast.Quantile(0.5), busy.toLast.Quantile(0.99));
    });
}
