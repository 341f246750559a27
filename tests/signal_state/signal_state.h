// What a process's /proc status file says of its signals, for the tests that check which signals
// a server's threads and the programs it starts block, catch or ignore.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// A signal mask line of a /proc status file ("SigBlk:", "SigIgn:", "SigCgt:"), or nullopt.
std::optional<unsigned long long> MaskLine(const std::filesystem::path& status, std::string_view name);

bool HasSignal(unsigned long long mask, int signal);

// Checks, as test expectations, that the process whose status file was copied to `status` has the
// stop signals unblocked and none of the signals the server changes for itself ignored.
void ExpectSignalsAtTheirDefaults(const std::filesystem::path& status);
