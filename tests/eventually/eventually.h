// Eventually: the one way the tests wait for what happens in its own time (a server noticing that
// a peer has gone, a name let go of after its grace, a log line written): whether `done` comes
// true within `limit`, asked at once and again after every pass of at most kPass.
//
// A pass sleeps, for a server in another process. A test program that runs the server on its own
// thread (the Qt test main) makes a pass run the event loop instead, so the server does its work
// meanwhile. Either way no wait spins a core, and none lasts much longer than what it waits for.
// Plain C++, no Qt.
#pragma once

#include <chrono>
#include <functional>

inline constexpr std::chrono::milliseconds kPass{10};
inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

[[nodiscard]] bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventuallyLimit);

// What a pass does from now on, for the whole test program: at most kPass of it.
void SetEventuallyPass(std::function<void()> pass);
