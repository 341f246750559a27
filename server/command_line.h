// The command line: framechat [--port N] [--address ADDR] [--headless] [--trace] [--help] [--version]
#pragma once

#include <optional>
#include <string>
#include <vector>

struct CommandLine {
    int port = 80;
    std::string address;  // IPv4 or IPv6 text; empty: every interface
    bool headless = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

inline constexpr const char* kUsage =
    "Usage: framechat [--port N] [--address ADDR] [--headless] [--trace] [--help] [--version]\n"
    "  --port N     listen on TCP port N (default 80; 0 picks a free port)\n"
    "  --address ADDR\n"
    "               listen on this one IPv4 or IPv6 address only, for example 127.0.0.1\n"
    "               or ::1 (default: every interface)\n"
    "  --headless   run without the window and without opening a browser\n"
    "  --trace      write every trace message to standard error\n"
    "  --help       show this help\n"
    "  --version    show the version\n";

// The options, or nullopt with `error` set when an argument is not understood.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error);
