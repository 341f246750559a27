// WalCheckpointer: copies the transcript's write-ahead log back into its file on a thread of its
// own, so that the event loop never waits for the copy nor for the two syncs that end it (on a
// busy disk, milliseconds each time: about half of what storing the lines cost the loop). The
// store's connection checkpoints nothing itself; after each of its commits SQLite tells this one
// how many pages the log holds, and from kThreadPages on the thread runs a passive checkpoint on a
// connection of its own, which neither blocks the writer nor waits for it. The log starts again
// from its beginning at the first commit after a checkpoint that copied all of it.
//
// Limits: kThreadPages (SQLite's own default) before the thread copies. While commits come
// faster than a copy ends, no copy is ever whole and the log would only grow: from kLoopPages on,
// the store's own connection checkpoints right after its commit, as SQLite does by default, and
// the log starts again. A checkpoint that fails is left for the next one, as SQLite's own are.
//
// The thread touches nothing but its own connection and the request flag, under the mutex; it is
// told to stop and joined when the checkpointer is destroyed, before the store's connection closes.
#pragma once

#include "base/result.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

class WalCheckpointer {
public:
    static constexpr int kThreadPages = 1000;
    static constexpr int kLoopPages = 10000;

    // Opens a connection of its own to the file at `path`, starts the thread and takes over the
    // checkpoints of `store` (the store's connection, in WAL mode). On failure `store` keeps
    // checkpointing itself.
    static Result<std::unique_ptr<WalCheckpointer>> Start(sqlite3* store, const std::string& path);
    // Lets a checkpoint under way end, ends the thread and gives the checkpoints back to `store`.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

private:
    WalCheckpointer(sqlite3* store, sqlite3* own);
    // SQLite's hook after each commit of the store's connection.
    static int Committed(void* self, sqlite3* db, const char* schema, int pages);
    void Run();

    sqlite3* const store_;
    sqlite3* const own_;  // the thread's alone
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;  // under mutex_
    bool stop_ = false;   // under mutex_
    std::thread thread_;
};
