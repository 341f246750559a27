// proxy_measure: how chat lines fare through nginx, for the notes, not a test. For nginx with its
// defaults (a bare proxy_pass) and for the README's server block it prints whether a posted line
// reaches an open stream, how long that takes (the median and the slowest of POSTS posts, timed
// from the post's send to the line's arrival), and whether a stream left quiet for QUIET seconds
// is still open and still gets the next line. The quiet runs use framechat's real keep-alive
// interval and nginx's default read timeout (60 s). Two further rows show what the stream's
// header lines and its keep-alive prevent: nginx's defaults told to ignore X-Accel-Buffering, as
// nginx treated the stream before it sent one, and the README's block against a framechat whose
// keep-alive never comes. All quiet runs wait at once.
//
//   build/proxy_measure [POSTS=20] [QUIET=75]
#include "chunked_stream.h"
#include "nginx_process.h"
#include "server_process.h"
#include "web_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLineEnd = "<br>\r\n\r\n";
constexpr auto kLineLimit = 3s;  // a line that takes longer counts as not arriving

const PageFiles kPages = {{"login.html", "<p>login</p>\n"},
                          {"frames.html", "frames [%USERNAME%]\n"},
                          {"banner.html", "banner [%USERNAME%]\n%CHATTERS%\n"},
                          {"sorry.html", "sorry\n"}};

std::string Post(const std::string& says) { return "/banner.html?USER=Ann&ACTION=says&WHOTO=all&SAYS=" + says; }

struct Setup {
    const char* name;
    bool readme;              // the README's block; else a bare proxy_pass
    std::string directive;    // one more for the bare proxy_pass
    std::string readTimeout;  // for the README's block; empty: nginx's default
    std::vector<std::string> framechatArgs;
};

struct Result {
    std::string error;
    int arrived = 0;
    int posts = 0;
    double medianMs = 0;
    double slowestMs = 0;
    std::string quiet;  // what became of the quiet stream
};

std::string Block(const Setup& setup, uint16_t framechatPort, std::string& error) {
    if (setup.readme)
        return ServerBlockFromReadme(FRAMECHAT_README, framechatPort, setup.readTimeout, error).value_or("");
    return "server {\n    listen 127.0.0.1:%PORT%;\n    location / {\n        proxy_pass http://127.0.0.1:" +
           std::to_string(framechatPort) + ";\n        " + setup.directive + "\n    }\n}\n";
}

// Enters as Ann through nginx and opens her stream; nothing when that fails.
std::optional<ChunkedStream> OpenAnn(WebClient& ann) {
    if (ann.Get("/frames.html?USER=Ann").status.find("200") == std::string::npos) return std::nullopt;
    std::optional<ChunkedStream> stream = ann.OpenStream("/body.html?USER=Ann");
    if (stream) stream->ReadThrough(std::string(200, ' ') + "\r\n", kLineLimit);
    return stream;
}

// The time from sending the post to the line's arrival; nothing when it did not come in time.
std::optional<double> TimedPost(WebClient& ann, uint16_t port, ChunkedStream& stream, const std::string& says) {
    Client post;
    if (!post.Connect(port, "127.0.0.2")) return std::nullopt;
    const auto sent = Clock::now();
    post.Send(ann.RequestText(Post(says)));
    for (;;) {
        const auto left = kLineLimit - (Clock::now() - sent);
        if (left <= 0s) return std::nullopt;
        const Client::Reply line =
            stream.ReadThrough(kLineEnd, std::chrono::duration_cast<std::chrono::milliseconds>(left));
        if (line.end != Client::End::Data) return std::nullopt;
        if (line.data.find(" : " + says + "<br>") != std::string::npos)
            return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    }
}

bool Start(const Setup& setup, ServerProcess& framechat, NginxProcess& nginx, std::string& error) {
    if (!framechat.Start(error)) return false;
    const std::string block = Block(setup, framechat.Port(), error);
    return !block.empty() && nginx.Start(block, error);
}

Result MeasureLines(const Setup& setup, int posts) {
    Result result;
    ServerProcess framechat(kPages, setup.framechatArgs);
    NginxProcess nginx;
    if (!Start(setup, framechat, nginx, result.error)) return result;
    WebClient ann(nginx.Port(), "127.0.0.2");
    std::optional<ChunkedStream> stream = OpenAnn(ann);
    if (!stream) {
        result.error = "no stream through nginx";
        return result;
    }
    std::vector<double> times;
    for (int n = 0; n < posts; ++n) {
        ++result.posts;
        if (const auto ms = TimedPost(ann, nginx.Port(), *stream, "n" + std::to_string(n))) times.push_back(*ms);
        std::this_thread::sleep_for(50ms);
    }
    result.arrived = int(times.size());
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        result.medianMs = times[times.size() / 2];
        result.slowestMs = times.back();
    }
    return result;
}

std::string MeasureQuiet(const Setup& setup, std::chrono::seconds quiet) {
    ServerProcess framechat(kPages, setup.framechatArgs);
    NginxProcess nginx;
    std::string error;
    if (!Start(setup, framechat, nginx, error)) return "failed: " + error;
    WebClient ann(nginx.Port(), "127.0.0.2");
    std::optional<ChunkedStream> stream = OpenAnn(ann);
    if (!stream) return "no stream";
    const auto opened = Clock::now();
    const Client::Reply during = stream->ReadFor(quiet);
    if (during.end != Client::End::Timeout) {
        const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - opened).count();
        return "cut after " + std::to_string(after) + " s";
    }
    const std::optional<double> next = TimedPost(ann, nginx.Port(), *stream, "after");
    return next ? "open; next line arrives" : "open, but the next line did not arrive";
}

}  // namespace

int main(int argc, char** argv) {
    const int posts = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto quiet = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 75);
    if (!NginxProcess::Available()) {
        std::fprintf(stderr, "proxy_measure: %s is not installed\n", NginxProcess::kBinary);
        return 1;
    }
    const std::vector<std::string> trusted = {"--trusted-proxy", "127.0.0.1", "--post-rate", "0", "--address-post-rate", "0"};
    std::vector<std::string> withoutKeepAlive = trusted;
    withoutKeepAlive.insert(withoutKeepAlive.end(), {"--keep-alive-ms", "3600000"});
    const Setup setups[] = {
        {"nginx defaults (bare proxy_pass)", false, "", "", trusted},
        {"README block (75 s read timeout; 60 s default for the quiet run)", true, "", "", trusted},
        {"nginx defaults ignoring X-Accel-Buffering", false, "proxy_ignore_headers X-Accel-Buffering;", "", trusted},
        {"README block, framechat without keep-alive", true, "", "", withoutKeepAlive},
    };
    constexpr int kSetups = 4;
    constexpr int kTimed = 3;  // the last only waits
    std::string quietResults[kSetups];
    std::vector<std::thread> quietRuns;
    for (int i = 0; i < kSetups; ++i)
        quietRuns.emplace_back([&, i] { quietResults[i] = MeasureQuiet(setups[i], quiet); });
    Result lineResults[kTimed];
    for (int i = 0; i < kTimed; ++i) {
        Setup timed = setups[i];
        if (timed.readme) timed.readTimeout = "75s";
        lineResults[i] = MeasureLines(timed, posts);
    }
    for (std::thread& run : quietRuns) run.join();

    std::printf("| through | lines arrived | median | slowest | quiet stream at %lld s |\n", (long long)quiet.count());
    std::printf("|---|---|---|---|---|\n");
    for (int i = 0; i < kSetups; ++i) {
        const char* quietResult = quietResults[i].c_str();
        if (i >= kTimed) {
            std::printf("| %s | | | | %s |\n", setups[i].name, quietResult);
        } else if (const Result& r = lineResults[i]; !r.error.empty()) {
            std::printf("| %s | failed: %s | | | %s |\n", setups[i].name, r.error.c_str(), quietResult);
        } else if (r.arrived == 0) {
            std::printf("| %s | 0 of %d within %lld s | | | %s |\n", setups[i].name, r.posts,
                        (long long)std::chrono::seconds(kLineLimit).count(), quietResult);
        } else {
            std::printf("| %s | %d of %d | %.1f ms | %.1f ms | %s |\n", setups[i].name, r.arrived, r.posts,
                        r.medianMs, r.slowestMs, quietResult);
        }
    }
    return 0;
}
