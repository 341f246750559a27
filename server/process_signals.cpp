/*
 * Keeps the stop signals blocked, so that they stay pending until ReadStopSignal takes them from a
 * signalfd, and undoes this for child programs. Blocking, reading and unblocking share the set
 * from StopSignals; ignoring and restoring share kIgnored. TakeOverProcessSignals has to come
 * first: an unblocked stop signal would take its default action and end the process instead of
 * waiting for the reader.
 */
#include "server/process_signals.h"

#include "base/trace.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What TakeOverProcessSignals ignores.
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};

void SetDisposition(int signal, void (*disposition)(int)) {
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

void TakeOverProcessSignals() {
    const sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // An ignored signal is dropped before any reader sees it, and a shell ignores SIGINT for a
    // program it starts in the background.
    SetDisposition(SIGINT, SIG_DFL);
    SetDisposition(SIGTERM, SIG_DFL);
    for (const int signal : kIgnored) SetDisposition(signal, SIG_IGN);
}

Result<int> OpenStopSignalReader() {
    const sigset_t stop = StopSignals();
    // The -1 asks for a new descriptor instead of changing the mask of an existing one.
    const int reader = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (reader < 0) return Failure{std::string("cannot watch for SIGINT and SIGTERM: ") + std::strerror(errno)};
    return reader;
}

std::optional<int> ReadStopSignal(int reader) {
    signalfd_siginfo info{};
    ssize_t n;
    do n = ::read(reader, &info, sizeof info);
    while (n < 0 && errno == EINTR);
    // With nothing pending the non-blocking read fails with EAGAIN, which ends here as nullopt.
    if (n != ssize_t(sizeof info)) return std::nullopt;
    Trace("signal ", info.ssi_signo, " from process ", info.ssi_pid);
    return int(info.ssi_signo);
}

void RestoreSignalsInChild() noexcept {
    // The signal mask and ignored dispositions both survive exec, so the new program would
    // otherwise inherit them.
    const sigset_t stop = StopSignals();
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    for (const int signal : kIgnored) SetDisposition(signal, SIG_DFL);
}
