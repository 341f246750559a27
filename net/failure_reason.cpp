/*
 * Builds failure texts from an errno and tells abrupt departures from other errors.
 */
#include "net/failure_reason.h"

#include <cerrno>
#include <cstring>

std::string FailureReason(const char* call, int error) {
    const char* name = ::strerrorname_np(error);
    std::string reason = std::string(call) + ": ";
    // A number glibc has no name for yields null and is written as, say, "errno 9999".
    reason += name ? std::string(name) : "errno " + std::to_string(error);
    reason += " (";
    reason += std::strerror(error);
    reason += ")";
    return reason;
}

bool PeerLeftAbruptly(int error) { return error == ECONNRESET || error == EPIPE || error == ECONNABORTED; }
