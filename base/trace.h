// Trace: the debug trace sink. Every step worth following hands it a message; by default the
// sink does nothing, and with tracing on (the --trace option) each message goes to standard
// error. The message parts are only joined when tracing is on, so tracing costs nothing
// on a busy server that does not trace.
#pragma once

#include <sstream>
#include <string>

bool TraceEnabled();
void SetTraceEnabled(bool on);
void TraceLine(const std::string& message);

template <class... Parts>
void Trace(const Parts&... parts) {
    if (!TraceEnabled()) return;
    std::ostringstream message;
    (message << ... << parts);
    TraceLine(message.str());
}
