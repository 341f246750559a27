// TurnCommit: what one turn of the event loop queues for the room's store is committed once, at
// the end of that turn, in one transaction, and the replies made in the turn wait for it: nobody
// is answered about a line or a key that the file does not hold yet, and a kill right after a
// reply loses nothing that reply spoke of. A turn that queued nothing answers at once. The room's
// stream writes come after the same commit, since the fan-out commits before it writes.
//
// A failed commit releases the waiting replies all the same (the room goes on in memory and
// says so); the commit itself is the room's, and decides what a failure means.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <vector>

class TurnCommit {
public:
    using AtEndOfTurn = std::function<void(std::function<void()>)>;

    explicit TurnCommit(AtEndOfTurn atEndOfTurn) : atEndOfTurn_(std::move(atEndOfTurn)) {}
    TurnCommit(const TurnCommit&) = delete;
    TurnCommit& operator=(const TurnCommit&) = delete;

    // What commits the queued changes; unset, the end of a turn only releases the replies.
    void SetCommit(std::function<void()> commit) { commit_ = std::move(commit); }
    // A change was queued for the store: the end of this turn commits it.
    void Queued();
    // Whether a reply made now has to wait for the commit.
    bool Pending() const { return pending_; }
    // How many replies have waited for a commit and been let go, so far.
    uint64_t Released() const { return released_; }

    // Awaited by a reply made while Pending: resumes once the turn's commit has run.
    class Wait {
    public:
        explicit Wait(TurnCommit& commit) : commit_(commit) {}
        bool await_ready() const { return !commit_.pending_; }
        void await_suspend(std::coroutine_handle<> waiter) { commit_.waiters_.push_back(waiter); }
        void await_resume() const {}

    private:
        TurnCommit& commit_;
    };
    Wait Committed() { return Wait(*this); }

private:
    // The end of a turn that queued something: commit, then let the replies go.
    void Run();

    const AtEndOfTurn atEndOfTurn_;
    std::function<void()> commit_;
    bool pending_ = false;
    uint64_t released_ = 0;
    std::vector<std::coroutine_handle<>> waiters_;
};
