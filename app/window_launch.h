// The hand-over from framechat, the server alone, to framechat-window, the same server with its
// window: one name starts the room on a desktop and on a server alike. The window's program is
// looked for only in the folder of the running program's own real path (never on PATH), and is
// started in its place, with the same process, arguments, environment and descriptors, before
// anything else has run.
#pragma once

#include <string>

inline constexpr const char* kWindowProgramName = "framechat-window";

// Replaces this process with framechat-window from this program's folder, with `argv`'s
// arguments. Returns only when that cannot be done, with the reason to show, such as
// "the window is framechat-window, which is not installed".
std::string RunWindowProgram(char** argv);
