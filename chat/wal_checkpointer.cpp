#include "chat/wal_checkpointer.h"

#include <sqlite3.h>

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::Start(sqlite3* store, const std::string& path) {
    sqlite3* own = nullptr;
    // The file exists and is in WAL mode already; the thread's connection only copies pages,
    // syncing as the store's does (NORMAL). A connection knows the file is in WAL mode, and
    // checkpoints it, only once it has read it.
    if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(own, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(own, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string reason = own ? sqlite3_errmsg(own) : "out of memory";
        sqlite3_close(own);
        return Failure{"cannot open a connection for checkpoints: " + reason};
    }
    std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(store, own));
    checkpointer->thread_ = std::thread([raw = checkpointer.get()] { raw->Run(); });
    // A hook of its own replaces SQLite's checkpoint after commits.
    sqlite3_wal_hook(store, &WalCheckpointer::Committed, checkpointer.get());
    return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite3* store, sqlite3* own) : store_(store), own_(own) {}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_autocheckpoint(store_, kThreadPages);  // the store's own hook again
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close(own_);
}

int WalCheckpointer::Committed(void* self, sqlite3* db, const char* schema, int pages) {
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (pages >= kLoopPages) {
        // Busy when the thread is copying: the next commit tries again.
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kThreadPages) {
        {
            std::lock_guard lock(checkpointer->mutex_);
            checkpointer->asked_ = true;
        }
        checkpointer->wake_.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return asked_ || stop_; });
        if (stop_) return;
        asked_ = false;
        lock.unlock();
        // What was committed meanwhile waits for the next request.
        (void)sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}
