// The command line, read with QCommandLineParser: framechat [--port N] [--address ADDR]
// [--headless] [--history N] [--max-per-address N] [--post-rate N] [--post-burst N]
// [--registrations-per-minute N] [--address-post-rate N] [--address-post-burst N]
// [--names-per-address N] [--state-dir DIR] [--keep-days N] [--keep-mb N]
// [--trusted-proxy ADDR]... [--host-name NAME]... [--host-key-file FILE] [--public-url URL]
// [--ban-minutes N] [--loops N|auto] [--pin-loops] [--trace] [--help] [--version], or framechat
// --state-dir DIR --export FORMAT [--since DATE] [--until DATE], which writes the transcript out
// instead of serving. Every number is a row of the limits table (limits_table.h), which gives its
// default, its range and its help; the table's hidden rows are options hidden from the help, for
// tests.
#pragma once

#include "base/limits_table.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CommandLine {
    LimitValues limits;   // every row of the limits table
    std::string address;  // IPv4 or IPv6 text; empty: every interface
    bool headless = false;
    std::string stateDir;                     // empty: nothing is stored
    std::vector<std::string> trustedProxies;  // each in the form peers are logged in
    std::vector<std::string> hostNames;       // names a request's Host may give besides the machine's
    std::string hostKeyFile;  // where the host key is kept; empty: DIR/host-key, or nowhere
    std::string publicUrl;    // the room's address behind a proxy, for the join screen; empty: none
    // The program that opens the host view at start, as the window's browser does (for tests:
    // it runs without a window too); empty: the window's own browser.
    std::string browser;
    bool trace = false;
    bool pinLoops = false;  // --pin-loops: each connection loop on a core of its own
    // --export: "text", "html" or "jsonl"; empty: serve the room. The range is in ms since 1970
    // UTC, `since` the first moment in, `until` the first moment out (a date alone: its whole day).
    std::string exportFormat;
    std::optional<int64_t> sinceUtcMs;
    std::optional<int64_t> untilUtcMs;
    bool help = false;
    bool version = false;
    std::string helpText;  // the conventional help, for --help
};

// The options; fails with one line when an argument is not understood. `args` are the arguments
// after the program's name.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
