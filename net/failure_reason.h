// FailureReason: the one place that turns a failed system call on a connection into the words
// the trace and the notices give for it: the call, the errno's name and the system's text, as in
// "recv: ECONNRESET (Connection reset by peer)". Named reasons (a slow reader, a deadline) are
// written where they are decided; this is for what the system reports.
#pragma once

#include <string>

std::string FailureReason(const char* call, int error);

// The peer went away without a proper end (it reset the connection, or the pipe broke): ordinary
// on a network, so worth the trace but not a notice to the operator.
bool PeerLeftAbruptly(int error);
