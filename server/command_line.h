// The command line, read with QCommandLineParser: framechat [--port N] [--address ADDR]
// [--headless] [--history N] [--max-per-address N] [--post-rate N] [--post-burst N]
// [--registrations-per-minute N] [--state-dir DIR] [--keep-days N] [--trusted-proxy ADDR]...
// [--trace] [--help] [--version]. A few further options, hidden from the help, shorten the
// server's time limits, the name grace and the keep-alive interval for tests.
#pragma once

#include "server/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct CommandLine {
    int port = 80;
    std::string address;  // IPv4 or IPv6 text; empty: every interface
    bool headless = false;
    int history = 0;
    int maxPerAddress = 256;
    int postRate = 5;     // lines a second per person; 0: no limit
    int postBurst = 10;
    int registrationsPerMinute = 64;  // per address; 0: no limit
    std::string stateDir;             // empty: nothing is stored
    int keepDays = 30;
    std::vector<std::string> trustedProxies;  // each in the form peers are logged in
    bool trace = false;
    bool help = false;
    bool version = false;
    std::string helpText;  // the conventional help, for --help
    // For tests: the time limits, in milliseconds, when given.
    std::optional<std::chrono::milliseconds> requestDeadline;
    std::optional<std::chrono::milliseconds> stallLimit;
    std::optional<std::chrono::milliseconds> enterDeadline;
    std::optional<std::chrono::milliseconds> nameGrace;
    std::optional<std::chrono::milliseconds> keepAlive;  // a quiet stream's keep-alive interval
    int maxUsers = 32767;  // for tests: a room that fills with a few people
};

// The options; fails with one line when an argument is not understood. `args` are the arguments
// after the program's name.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
