/*
 * Resolves the running executable's folder, builds an argument list for the program beside it and
 * execs that; a failure comes back as text for the caller to show.
 */
#include "app/window_launch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>

std::string RunWindowProgram(char** argv) {
    std::error_code error;
    // /proc/self/exe is past every link, so bin/framechat finds lib/framechat/framechat-window.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::string("cannot find framechat-window: ") + error.message();
    const std::string program = (self.parent_path() / kWindowProgramName).string();

    // The list holds bare pointers, so `program` and `argv` must outlive the exec call.
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    for (char** argument = argv + 1; *argument; ++argument) arguments.push_back(*argument);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());

    // Saved first, because the string building below may change errno.
    const int why = errno;
    // EACCES, for example, gives "cannot start framechat-window: Permission denied".
    std::string reason = why == ENOENT ? "the window is " : "cannot start ";
    reason += kWindowProgramName;
    reason += why == ENOENT ? ", which is not installed" : ": ";
    if (why != ENOENT) reason += std::strerror(why);
    return reason;
}
