// The command line: framechat [--port N] [--headless] [--history N] [--max-per-address N]
// [--trace] [--help] [--version]. A few further options, left out of the help, shorten the
// server's time limits for tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct CommandLine {
    int port = 80;
    bool headless = false;
    int history = 0;
    int maxPerAddress = 256;
    bool trace = false;
    bool help = false;
    bool version = false;
    // For tests: the time limits, in milliseconds, when given.
    std::optional<std::chrono::milliseconds> requestDeadline;
    std::optional<std::chrono::milliseconds> stallLimit;
    std::optional<std::chrono::milliseconds> enterDeadline;
};

inline constexpr const char* kUsage =
    "Usage: framechat [--port N] [--headless] [--history N] [--max-per-address N] [--trace]\n"
    "                 [--help] [--version]\n"
    "  --port N              listen on TCP port N (default 80; 0 picks a free port)\n"
    "  --headless            run without the window and without opening a browser\n"
    "  --history N           show a newly opened room the last N lines (default 0, at most 1000)\n"
    "  --max-per-address N   connections one address may hold at once (default 256; 0: no limit)\n"
    "  --trace               write every trace message to standard error\n"
    "  --help                show this help\n"
    "  --version             show the version\n";

// The options, or nullopt with `error` set when an argument is not understood.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error);
