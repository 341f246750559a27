// WouldBlock: whether the last failed call on a non-blocking descriptor only means "not now"
// (nothing to read, no room to write, or a signal came first), so the caller waits for the
// descriptor's next event, or tries again, instead of treating it as a failure. Reads errno, so
// it is asked right after the call that failed.
#pragma once

#include <cerrno>

inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
