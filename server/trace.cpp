/*
 * Prints trace messages to standard error and keeps the on/off flag; TraceLine itself never
 * consults it.
 */
#include "server/trace.h"

#include <cstdio>

namespace {
bool traceOn = false;
}

bool TraceEnabled() { return traceOn; }
void SetTraceEnabled(bool on) { traceOn = on; }

void TraceLine(const std::string& message) {
    std::fprintf(stderr, "trace: %s\n", message.c_str());
}
