#include "server/detached_start.h"

#include "server/process_signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes the errno of a failed step to the parent; the parent reads nothing when exec succeeds,
// since exec closes the pipe.
[[noreturn]] void FailInChild(int report, int error) {
    [[maybe_unused]] ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Result<void> StartDetached(const std::string& program, const std::vector<std::string>& arguments) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Failure{"cannot start " + program + ": " + std::strerror(errno)};

    // Twice forked, so that the program is no child of ours: nothing here waits for it, and it
    // leaves no zombie behind.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        RestoreSignalsInChild();
        ::setsid();
        const pid_t child = ::fork();
        if (child < 0) FailInChild(report[1], errno);
        if (child > 0) ::_exit(0);
        ::execv(program.c_str(), argv.data());
        FailInChild(report[1], errno);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        return Failure{"cannot start " + program + ": " + std::strerror(forkError)};
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof error)) return Failure{"cannot start " + program + ": " + std::strerror(error)};
    return {};
}
