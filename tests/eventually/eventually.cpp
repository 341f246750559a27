/*
 * Polls a condition against a steady-clock deadline, running a shared, replaceable pass between
 * askings.
 */
#include "eventually.h"

#include <thread>

namespace {

// Built on first use, so even static initializers may set it.
std::function<void()>& Pass() {
    static std::function<void()> pass = [] { std::this_thread::sleep_for(kPass); };
    return pass;
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Tested after `done`, so a zero limit still asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Pass()();
    }
    return true;
}

void SetEventuallyPass(std::function<void()> pass) { Pass() = std::move(pass); }
