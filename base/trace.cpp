#include "base/trace.h"

#include "base/log_text.h"

#include <cstdio>

namespace {
bool traceOn = false;
}

bool TraceEnabled() { return traceOn; }
void SetTraceEnabled(bool on) { traceOn = on; }

void TraceLine(const std::string& message) {
    // A message may quote what a peer sent: it is escaped, so it cannot forge a line or reach the
    // operator's terminal.
    std::fprintf(stderr, "trace: %s\n", EscapeForLog(message).c_str());
}
