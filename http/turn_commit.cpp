#include "http/turn_commit.h"

void TurnCommit::Queued() {
    if (pending_) return;
    pending_ = true;
    atEndOfTurn_([this] { Run(); });
}

void TurnCommit::Run() {
    // A reply resumed here may start another turn's work (a closed connection frees a descriptor
    // that a waiting connection takes): what that queues is the next commit's.
    pending_ = false;
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(waiters_);
    released_ += waiters.size();
    if (commit_) commit_();
    for (std::coroutine_handle<> waiter : waiters) waiter.resume();
}
