// The process's signals: SIGINT and SIGTERM (the stop signals) are blocked in every thread and
// taken from a signalfd on the room's thread, so no handler ever runs and no thread's state can
// hold one up; SIGPIPE and SIGXFSZ are ignored, so a closed peer or a file size limit fails a
// write instead of ending the room. A program the server starts gets none of this: the stop
// signals are unblocked in it and all four are at their defaults.
#pragma once

#include "base/result.h"

#include <csignal>
#include <optional>

// SIGINT and SIGTERM.
sigset_t StopSignals();

// Sets the state above for the calling thread and the process. Call it before any thread is
// started, so that every thread inherits the blocked stop signals.
void TakeOverProcessSignals();

// A non-blocking signalfd that reads the stop signals (close-on-exec).
Result<int> OpenStopSignalReader();

// The stop signal that the reader holds, if one is waiting.
std::optional<int> ReadStopSignal(int reader);

// Undoes TakeOverProcessSignals in a child between fork and exec. Async-signal-safe.
void RestoreSignalsInChild() noexcept;
