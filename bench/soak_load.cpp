// Soak load: a room of --people people that comes and goes for --minutes, while the server's
// memory, descriptors and people present are sampled every --sample-seconds into a CSV file.
// Each person enters, opens the stream, posts at a human rate (on average every --post-seconds),
// reloads now and then (on average every --reload-minutes: half of them as a page with
// JavaScript, a new stream under the same key that ends the old one, which is then closed; the
// other half as a page without it, the old stream closed, the frameset entered again with the
// key and a new stream opened), and leaves after a while (on average after --stay-minutes: every
// stream closed for good, so that the name goes once its grace is over); a new person then takes
// the place after a few seconds. One entry in --no-stream-every never opens its stream, so the
// entry deadline has people to remove. Every stream is decoded strictly as chunked HTTP and every
// poster's lines must arrive on it numbered one after another, none missing, doubled or out of
// order. A fault does not end the run: it is counted by kind, and the first ones are printed.
//
// At the end (or on SIGINT or SIGTERM) it prints the memory at the start, after --warmup-minutes,
// and at the end, and the slope of a least-squares line through the last half's samples, as
// human lines and tab-separated "summary" lines for scripts.
//
// Against a running framechat on a loopback port. Limits: loopback only; one thread; each
// one-shot request (entering, posting, the list of people) is waited for at most 10 s, during
// which the streams are not read (the kernel holds what arrives); the people are numbered in
// 32 bits.

#include "bench_net.h"
#include "bench_options.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <queue>
#include <random>
#include <unordered_map>

using namespace bench;

namespace {

constexpr int64_t kOneShotLimitNs = 10'000'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int kMeanReturnSeconds = 5;  // a left place is taken again after this, on average
constexpr int kFaultsShown = 20;
constexpr size_t kTextCap = 16384;  // payload held while looking for a line's end

volatile std::sig_atomic_t stopRequested = 0;

struct Options {
    uint16_t port = 0;
    int pid = 0;
    int people = 200;
    int minutes = 125;
    int sampleSeconds = 30;
    int warmupMinutes = 10;
    double postSeconds = 30;
    double reloadMinutes = 4;
    double stayMinutes = 8;
    int noStreamEvery = 50;
    uint64_t seed = 1;
    std::string csv;
};

// One opened stream: its connection, its decoder and the last number seen from each poster.
struct Stream {
    Fd fd;
    int place = -1;        // the person's place in the room
    bool current = true;   // false once a newer stream of the person replaced it
    wire::ChunkDecoder decoder{wire::kLeftAfterOpening};
    std::string text;      // payload not yet scanned
    std::unordered_map<uint32_t, uint64_t> lastSeen;
};

struct Person {
    bool present = false;
    bool js = false;
    uint32_t id = 0;
    std::string key;
    uint64_t posted = 0;      // lines answered as posted, which numbers the next one
    uint64_t streamId = 0;    // the current stream, 0 for none
    int64_t leaveAt = 0;
    uint64_t generation = 0;  // a timer of an earlier person in this place is stale
};

enum class Action { Enter, Post, Reload, Leave };

struct Timer {
    int64_t at;
    int place;
    uint64_t generation;
    Action action;
    bool operator>(const Timer& other) const { return at > other.at; }
};

struct Sample {
    double minutes;
    long rssKb, fds;
    int peopleListed, peoplePresent;
    size_t streams;
    double cpuSeconds;
};

class Soak {
public:
    explicit Soak(const Options& o) : o_(o), rng_(o.seed), places_(size_t(o.people)) {
        ep_.Reset(epoll_create1(EPOLL_CLOEXEC));
        if (ep_.Get() < 0) FailErrno("epoll_create1");
        if (!o.csv.empty()) {
            csv_ = std::fopen(o.csv.c_str(), "w");
            if (!csv_) FailErrno("open " + o.csv);
            std::fprintf(csv_, "minutes,rss_kb,fds,people_listed,people_present,streams,server_cpu_s,"
                               "entered,left,reloads,posts,posts_limited,lines,faults\n");
            std::fflush(csv_);
        }
    }
    ~Soak() {
        if (csv_) std::fclose(csv_);
    }

    void Run() {
        start_ = NowNs();
        const int64_t end = start_ + int64_t(o_.minutes) * 60 * kSecondNs;
        for (int p = 0; p < o_.people; ++p) Schedule(p, Action::Enter, start_);
        int64_t nextSample = start_;
        while (!stopRequested && NowNs() < end) {
            const int64_t now = NowNs();
            if (now >= nextSample) {
                TakeSample();
                nextSample += int64_t(o_.sampleSeconds) * kSecondNs;
                continue;
            }
            if (!timers_.empty() && timers_.top().at <= now) {
                const Timer t = timers_.top();
                timers_.pop();
                if (places_[size_t(t.place)].generation == t.generation) Do(t);
                continue;
            }
            int64_t wake = std::min(nextSample, end);
            if (!timers_.empty()) wake = std::min(wake, timers_.top().at);
            ReadStreams(RemainingMs(wake));
        }
        TakeSample();
        Summarise();
    }

private:
    // ---- the people ----

    void Schedule(int place, Action action, int64_t at) {
        timers_.push({at, place, places_[size_t(place)].generation, action});
    }

    int64_t After(double meanSeconds) {
        std::exponential_distribution<double> d(1.0 / meanSeconds);
        return NowNs() + int64_t(d(rng_) * double(kSecondNs));
    }

    void Do(const Timer& t) {
        try {
            switch (t.action) {
            case Action::Enter: Enter(t.place); break;
            case Action::Post: Post(t.place); break;
            case Action::Reload: Reload(t.place); break;
            case Action::Leave: Leave(t.place, kMeanReturnSeconds); break;
            }
        } catch (const std::exception& e) {
            // A refused request or a stream that did not open: the person gives up and a new one
            // comes, as a browser's person would try again.
            Fault("request", e.what());
            Leave(t.place, kMeanReturnSeconds);
        }
    }

    std::string Name(const Person& p) const { return "p" + std::to_string(p.id); }

    std::string Cookie(const Person& p) const { return KeyCookie(o_.port, p.key); }

    void Enter(int place) {
        Person& p = places_[size_t(place)];
        const uint64_t generation = p.generation + 1;
        p = Person{};
        p.generation = generation;
        p.id = ++lastId_;
        p.js = p.id % 2 == 0;
        const OneShotResult r = OneShot(o_.port, Query("frames.html", "USER=" + Name(p) + "&SAYS="), kOneShotLimitNs);
        if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 200 "))
            Fail("entry of " + Name(p) + " not answered with 200; got " + Shown(r.reply));
        p.key = KeyOfEntry(r.reply, o_.port);
        if (p.key.empty()) Fail("entry of " + Name(p) + " gave no key; got " + Shown(r.reply));
        p.present = true;
        ++entered_;
        if (o_.noStreamEvery > 0 && p.id % uint32_t(o_.noStreamEvery) == 0) {
            // Entered and went: nothing more from this person; the place is taken again later.
            Leave(place, kMeanReturnSeconds);
            return;
        }
        OpenStream(place);
        p.leaveAt = After(o_.stayMinutes * 60);
        Schedule(place, Action::Leave, p.leaveAt);
        Schedule(place, Action::Post, After(o_.postSeconds));
        Schedule(place, Action::Reload, After(o_.reloadMinutes * 60));
    }

    void OpenStream(int place) {
        Person& p = places_[size_t(place)];
        auto s = std::make_unique<Stream>();
        s->place = place;
        s->fd = ConnectNow(o_.port);
        const int64_t deadline = NowNs() + kOneShotLimitNs;
        SendAll(s->fd.Get(), Query("body.html", "USER=" + Name(p), Cookie(p)), deadline);
        // The opening, and whatever came with it (the replayed history), which is checked too.
        std::string got;
        char buf[16384];
        while (got.size() < wire::kStreamOpening.size()) {
            const ssize_t n = recv(s->fd.Get(), buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, size_t(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd w{s->fd.Get(), POLLIN, 0};
                if (poll(&w, 1, RemainingMs(deadline)) == 0) Fail(Name(p) + ": the stream did not open");
            } else {
                Fail(Name(p) + ": the stream closed before its opening; got " + Shown(got));
            }
            if (!std::string_view(wire::kStreamOpening).starts_with(std::string_view(got).substr(0, wire::kStreamOpening.size())))
                Fail(Name(p) + ": stream opening differs from the expected one; got " + Shown(got));
        }
        if (!s->decoder.Take(std::string_view(got).substr(wire::kStreamOpening.size()),
                             [&](std::string_view payload) { s->text.append(payload); }))
            Fail(StreamName(*s) + ": " + s->decoder.Fault() + " (framing)");
        Scan(*s);
        const uint64_t id = ++lastStreamId_;
        epoll_event ev{EPOLLIN, {.u64 = id}};
        if (epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, s->fd.Get(), &ev) < 0) FailErrno("epoll_ctl");
        streams_[id] = std::move(s);
        p.streamId = id;
    }

    void Post(int place) {
        Person& p = places_[size_t(place)];
        const std::string says = "u" + std::to_string(p.id) + "_" + std::to_string(p.posted + 1);
        std::string params = SaysToAll(Name(p), says);
        if (p.js) params += "&REPLY=status";
        const OneShotResult r = OneShot(o_.port, Query("banner.html", params, Cookie(p)), kOneShotLimitNs);
        const std::string_view expected = p.js ? "HTTP/1.1 204 " : "HTTP/1.1 200 ";
        if (r.outcome == OneShotResult::kOk && r.reply.starts_with(expected)) {
            ++p.posted;
            ++posts_;
        } else if (r.outcome == OneShotResult::kOk && r.reply.starts_with("HTTP/1.1 429 ")) {
            ++postsLimited_;
        } else {
            Fault("post", Name(p) + ": " + (r.outcome == OneShotResult::kTimedOut ? "timed out" : "got ") +
                              Shown(r.reply));
        }
        Schedule(place, Action::Post, After(o_.postSeconds));
    }

    void Reload(int place) {
        Person& p = places_[size_t(place)];
        const uint64_t old = p.streamId;
        if (p.js) {
            // The page's script opens a new stream; the server ends the old one, which is closed
            // when its last chunk comes.
            if (auto it = streams_.find(old); it != streams_.end()) it->second->current = false;
        } else {
            // The browser drops the old frameset and enters again with the key.
            CloseStream(old);
            const OneShotResult r =
                OneShot(o_.port, Query("frames.html", "USER=" + Name(p) + "&SAYS=", Cookie(p)), kOneShotLimitNs);
            if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 200 "))
                Fail("re-entry of " + Name(p) + " not answered with 200; got " + Shown(r.reply));
            if (std::string key = KeyOfEntry(r.reply, o_.port); !key.empty() && key != p.key)
                Fail("re-entry of " + Name(p) + " gave another key");
        }
        p.streamId = 0;
        OpenStream(place);
        ++reloads_;
        Schedule(place, Action::Reload, After(o_.reloadMinutes * 60));
    }

    void Leave(int place, double returnSeconds) {
        Person& p = places_[size_t(place)];
        if (p.present) ++left_;
        std::vector<uint64_t> mine;
        for (const auto& [id, s] : streams_)
            if (s->place == place) mine.push_back(id);
        for (uint64_t id : mine) CloseStream(id);
        p.present = false;
        p.streamId = 0;
        ++p.generation;  // the person's timers are now stale
        Schedule(place, Action::Enter, After(returnSeconds));
    }

    // ---- the streams ----

    void CloseStream(uint64_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, it->second->fd.Get(), nullptr);
        streams_.erase(it);
    }

    void ReadStreams(int timeoutMs) {
        epoll_event events[kMaxEvents];
        const int n = epoll_wait(ep_.Get(), events, kMaxEvents, timeoutMs);
        if (n < 0 && errno != EINTR) FailErrno("epoll_wait");
        for (int e = 0; e < n; ++e) ReadStream(events[e].data.u64);
    }

    void ReadStream(uint64_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream& s = *it->second;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(s.fd.Get(), buf, sizeof buf, 0);
            if (n > 0) {
                if (!s.decoder.Take(std::string_view(buf, size_t(n)),
                                    [&](std::string_view payload) { s.text.append(payload); })) {
                    Fault("framing", StreamName(s) + ": " + s.decoder.Fault());
                    return Ended(id, s);
                }
                Scan(s);
                if (s.decoder.LastChunk()) {
                    if (s.current) Fault("ended", StreamName(s) + ": the server ended the current stream");
                    return Ended(id, s);
                }
            } else if (n == 0) {
                Fault("closed", StreamName(s) + ": the server closed a stream without its last chunk");
                return Ended(id, s);
            } else if (errno == EAGAIN || errno == EINTR) {
                return;
            } else {
                Fault("closed", StreamName(s) + ": recv: " + std::strerror(errno));
                return Ended(id, s);
            }
        }
    }

    // A stream that ended; a person whose current stream it was opens another, as the page does.
    void Ended(uint64_t id, const Stream& s) {
        const int place = s.place;
        const bool current = s.current;
        CloseStream(id);
        Person& p = places_[size_t(place)];
        if (current && p.present && p.streamId == id) {
            p.streamId = 0;
            try {
                OpenStream(place);
            } catch (const std::exception& e) {
                Fault("request", e.what());
                Leave(place, kMeanReturnSeconds);
            }
        }
    }

    std::string StreamName(const Stream& s) const { return Name(places_[size_t(s.place)]) + "'s stream"; }

    // Checks every whole line said to everyone in the payload; keeps the unfinished rest.
    void Scan(Stream& s) {
        size_t at = 0;
        for (;;) {
            const size_t mark = s.text.find(wire::kSaysAll, at);
            if (mark == std::string::npos) {
                at = std::max(at, s.text.size() - std::min(s.text.size(), wire::kSaysAll.size() - 1));
                break;
            }
            const size_t start = mark + wire::kSaysAll.size();
            const size_t end = s.text.find(wire::kLineEnd, start);
            if (end == std::string::npos) {
                at = mark;
                break;
            }
            Check(s, std::string_view(s.text).substr(start, end - start));
            at = end + wire::kLineEnd.size();
        }
        s.text.erase(0, at);
        if (s.text.size() > kTextCap) {
            Fault("framing", StreamName(s) + ": no line end in " + Shown(s.text));
            s.text.clear();
        }
    }

    // "uID_SEQ": the poster's SEQ-th line must follow its last one on this stream.
    void Check(Stream& s, std::string_view says) {
        uint32_t poster = 0;
        uint64_t seq = 0;
        const char* end = says.data() + says.size();
        if (says.size() < 4 || says[0] != 'u') return;  // another line of the room
        const auto a = std::from_chars(says.data() + 1, end, poster);
        if (a.ec != std::errc() || a.ptr == end || *a.ptr != '_') return;
        const auto b = std::from_chars(a.ptr + 1, end, seq);
        if (b.ec != std::errc() || b.ptr != end) return;
        ++lines_;
        auto [it, first] = s.lastSeen.try_emplace(poster, seq);
        if (first) return;
        if (seq != it->second + 1)
            Fault("order", StreamName(s) + ": line " + std::to_string(seq) + " of p" + std::to_string(poster) +
                               " after line " + std::to_string(it->second));
        it->second = seq;
    }

    // ---- faults, samples, the summary ----

    void Fault(const std::string& kind, const std::string& what) {
        ++faults_[kind];
        ++faultCount_;
        if (faultCount_ <= kFaultsShown)
            std::fprintf(stderr, "soak_load: at %.1f min, %s fault: %s\n", Minutes(), kind.c_str(), what.c_str());
    }

    double Minutes() const { return double(NowNs() - start_) / (60.0 * kSecondNs); }

    // People the server lists in its banner, or -1 when it does not answer with one.
    int PeopleListed() {
        const OneShotResult r = OneShot(o_.port, "GET /banner.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kOneShotLimitNs,
                                        kReplyCap * 32);
        if (r.outcome != OneShotResult::kOk || !r.reply.starts_with("HTTP/1.1 200 ")) return -1;
        // The options of the list of people, after the form's other choices; the first is "all".
        int options = 0;
        for (size_t at = r.reply.find("<option value=", r.reply.find("WHOTO")); at != std::string::npos;
             at = r.reply.find("<option value=", at + 1))
            ++options;
        return options - 1;  // "all" is no person
    }

    static long OpenDescriptors(int pid) {
        const std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dirName.c_str()), closedir);
        if (!dir) return -1;
        long n = 0;
        while (const dirent* d = readdir(dir.get()))
            if (d->d_name[0] != '.') ++n;
        return n;
    }

    void TakeSample() {
        Sample s{};
        s.minutes = Minutes();
        s.rssKb = VmRssKb(o_.pid);
        s.fds = OpenDescriptors(o_.pid);
        s.peopleListed = PeopleListed();
        s.peoplePresent = int(std::count_if(places_.begin(), places_.end(), [](const Person& p) { return p.present; }));
        s.streams = streams_.size();
        s.cpuSeconds = CpuSeconds(o_.pid);
        samples_.push_back(s);
        if (csv_) {
            std::fprintf(csv_, "%.2f,%ld,%ld,%d,%d,%zu,%.2f,%llu,%llu,%llu,%llu,%llu,%llu,%llu\n", s.minutes, s.rssKb,
                         s.fds, s.peopleListed, s.peoplePresent, s.streams, s.cpuSeconds,
                         (unsigned long long)entered_, (unsigned long long)left_, (unsigned long long)reloads_,
                         (unsigned long long)posts_, (unsigned long long)postsLimited_,
                         (unsigned long long)lines_, (unsigned long long)faultCount_);
            std::fflush(csv_);
        }
    }

    // The sample nearest to `minutes`.
    const Sample& At(double minutes) const {
        return *std::min_element(samples_.begin(), samples_.end(), [&](const Sample& a, const Sample& b) {
            return std::fabs(a.minutes - minutes) < std::fabs(b.minutes - minutes);
        });
    }

    // MiB an hour, by least squares through the samples of the last half of the run.
    double SlopeOfLastHalf() const {
        const double half = samples_.back().minutes / 2;
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const Sample& s : samples_) {
            if (s.minutes < half) continue;
            const double x = s.minutes / 60, y = double(s.rssKb) / 1024;
            n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        const double d = n * sxx - sx * sx;
        return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
    }

    void Summarise() const {
        const Sample& first = samples_.front();
        const Sample& warm = At(o_.warmupMinutes);
        const Sample& last = samples_.back();
        const double slope = SlopeOfLastHalf();
        std::printf("%.1f min, %d places: %llu entered, %llu left, %llu reloads, %llu posts (%llu limited), "
                    "%llu lines checked, %llu faults\n",
                    last.minutes, o_.people, (unsigned long long)entered_, (unsigned long long)left_,
                    (unsigned long long)reloads_, (unsigned long long)posts_, (unsigned long long)postsLimited_,
                    (unsigned long long)lines_, (unsigned long long)faultCount_);
        for (const auto& [kind, n] : faults_) std::printf("  faults of kind %s: %d\n", kind.c_str(), n);
        std::printf("RSS MiB: start %.1f, after %.1f min %.1f, end %.1f; slope over the last half %+.3f MiB/h\n",
                    double(first.rssKb) / 1024, warm.minutes, double(warm.rssKb) / 1024, double(last.rssKb) / 1024,
                    slope);
        std::printf("descriptors: start %ld, end %ld; server CPU during the run %.1f s (%.2f %% of a core)\n", first.fds, last.fds,
                    last.cpuSeconds - first.cpuSeconds,
                    last.minutes > 0 ? 100 * (last.cpuSeconds - first.cpuSeconds) / (last.minutes * 60) : 0.0);
        std::printf("summary\t%.1f\t%.1f\t%.1f\t%.1f\t%.3f\t%ld\t%ld\t%llu\t%llu\t%llu\n", last.minutes,
                    double(first.rssKb) / 1024, double(warm.rssKb) / 1024, double(last.rssKb) / 1024, slope,
                    first.fds, last.fds, (unsigned long long)posts_, (unsigned long long)lines_,
                    (unsigned long long)faultCount_);
    }

    const Options& o_;
    std::mt19937_64 rng_;
    std::vector<Person> places_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::map<uint64_t, std::unique_ptr<Stream>> streams_;
    Fd ep_;
    std::FILE* csv_ = nullptr;
    int64_t start_ = 0;
    uint32_t lastId_ = 0;
    uint64_t lastStreamId_ = 0;
    uint64_t entered_ = 0, left_ = 0, reloads_ = 0, posts_ = 0, postsLimited_ = 0, lines_ = 0, faultCount_ = 0;
    std::map<std::string, int> faults_;
    std::vector<Sample> samples_;
};

Options Parse(int argc, char** argv) {
    Options o;
    ParseOptions(argc, argv,
                 {{"--port", Number<uint16_t>(o.port, 1, 65535), kRequired},
                  {"--pid", Number(o.pid, 1, 1 << 30), kRequired},
                  {"--people", Number(o.people, 1, 10'000)},
                  {"--minutes", Number(o.minutes, 1, 24 * 60)},
                  {"--sample-seconds", Number(o.sampleSeconds, 1, 3600)},
                  {"--warmup-minutes", Number(o.warmupMinutes, 0, 24 * 60)},
                  {"--post-seconds", Real(o.postSeconds, 0.1, 3600)},
                  {"--reload-minutes", Real(o.reloadMinutes, 0.1, 24 * 60)},
                  {"--stay-minutes", Real(o.stayMinutes, 0.1, 24 * 60)},
                  {"--no-stream-every", Number(o.noStreamEvery, 0, 1 << 30)},
                  {"--seed", Number<uint64_t>(o.seed, 0, UINT64_MAX)},
                  {"--csv", Text(o.csv)}},
                 "usage: soak_load --port PORT --pid PID [--people N] [--minutes M] [--sample-seconds S]\n"
                 "                 [--warmup-minutes M] [--post-seconds S] [--reload-minutes M]\n"
                 "                 [--stay-minutes M] [--no-stream-every K] [--seed N] [--csv FILE]\n"
                 "  PORT, PID: a running framechat on 127.0.0.1; 0 for --no-stream-every: all open streams\n");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    return RunTool("soak_load", [&] {
        RaiseOpenFilesLimit(long(o.people) * 3 + 64);
        std::signal(SIGINT, [](int) { stopRequested = 1; });
        std::signal(SIGTERM, [](int) { stopRequested = 1; });
        Soak(o).Run();
    });
}
