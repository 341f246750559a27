/*
 * Reads the hexadecimal signal masks from a copied /proc status file and tests single bits of
 * them.
 */
#include "signal_state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

std::optional<unsigned long long> MaskLine(const std::filesystem::path& status, std::string_view name) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return std::stoull(line.substr(name.size()), nullptr, 16);
    return std::nullopt;
}

// Signal numbers start at 1 and bits at 0, so signal 2 is bit 1: a mask of 0x2 holds SIGINT.
bool HasSignal(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1; }

void ExpectSignalsAtTheirDefaults(const std::filesystem::path& status) {
    const std::optional<unsigned long long> blocked = MaskLine(status, "SigBlk:");
    const std::optional<unsigned long long> ignored = MaskLine(status, "SigIgn:");
    // Stops here if either line is absent, since both masks are dereferenced below.
    ASSERT_TRUE(blocked && ignored) << status;
    for (const int signal : {SIGINT, SIGTERM}) EXPECT_FALSE(HasSignal(*blocked, signal)) << signal << " blocked";
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ})
        EXPECT_FALSE(HasSignal(*ignored, signal)) << signal << " ignored";
}
