// Starts a program that is not the server's to wait for (the browser at start): in a session of
// its own, outliving the server, with the signal state of a program started from a shell
// (process_signals.h). Qt's own detached start cannot run code in the child before exec, so the
// signal state could not be set there.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

// Runs `program` (a path, never looked up on PATH) with `arguments`. Fails, with the reason,
// when the program cannot be started.
Result<void> StartDetached(const std::string& program, const std::vector<std::string>& arguments);
