// The room's state folder (--state-dir): made for its owner alone when it is missing, and held by
// one process at a time. Two rooms on one folder would mix their histories and their held names,
// so the first takes an exclusive flock on DIR/room.lock for as long as it runs and writes its
// process id into it; a second is refused with the first one's id. The lock goes with the
// process, however it ends, so a killed room never leaves a stale lock behind.
//
// Limits: flock is advisory and local: it keeps framechat from framechat on one machine, not a
// folder shared over a network file system from a second machine.
#pragma once

#include "base/result.h"

#include <string>

// Creates `dir` when it is missing, readable by its owner only; an existing folder is left as it is.
Result<void> MakeStateFolder(const std::string& dir);

class StateFolderLock {
public:
    static constexpr const char* kFileName = "room.lock";

    // Makes the folder when it is missing and locks it; fails with one line naming the folder and
    // the process that holds it.
    static Result<StateFolderLock> Take(const std::string& dir);

    StateFolderLock(StateFolderLock&& other) noexcept;
    StateFolderLock& operator=(StateFolderLock&& other) noexcept;
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;
    ~StateFolderLock();

private:
    explicit StateFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
