// The room's memory: with a store attached, every posted line and every person's key hash are
// written to it, and both come back when the program starts again. What a turn of the event loop
// queues is committed before that turn's replies and stream writes go out, so a line anyone has
// seen, or whose poster was answered, is in the file. A store that fails is logged at most once a
// minute, with the count of lines it could not keep, and never stops the chat: the room goes on in
// memory. Old lines are pruned once an hour, and the oldest whenever the file holds more than
// keepBytes (looked at within a second of a commit, at most once a second), in steps of a few hundred rows,
// each its own short transaction that gives its pages back, so the loop is never held long. A
// search index found broken never keeps a line from the file: the store writes without it, the
// room says why once, and the index is rebuilt 500 lines a turn while search waits.
#include "chat/chat_room.h"

#include "chat/host_room.h"
#include "chat/line_markers.h"
#include "base/trace.h"
#include "text/html.h"

#include <algorithm>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::minutes kFailureReportEvery{1};
constexpr std::chrono::hours kPruneEvery{1};
// A flood of a megabyte a second passes the size bound by at most this much before it is pruned.
constexpr std::chrono::seconds kSizeCheckEvery{1};
constexpr int kPruneRows = 500;
// Lines a step of rebuilding the search index takes (or rows of a broken index it deletes): about
// 4 ms of the loop, 80 ms when FTS5 merges its segments, so the room answers between steps; 4 M
// lines are indexed again in about a minute.
constexpr int kRebuildRows = 500;
// A step that fails is tried again after this.
constexpr std::chrono::seconds kRebuildRetry{10};
constexpr int kKeyRefreshesPerSweep = 500;

int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ChatRoom::AttachStore(std::unique_ptr<TranscriptStore> store) {
    store_ = std::move(store);
    if (!store_) return;
    sizeCheck_.setSingleShot(true);
    sizeCheck_.setInterval(kSizeCheckEvery);
    QObject::connect(&sizeCheck_, &QTimer::timeout, &sizeCheck_, [this] { PruneSoon(); });
    // A store that cannot be read gives the room nothing back; it goes on without.
    const Result<std::vector<StoredLine>> lines = store_->RecentLines(options_.history);
    if (!lines) Trace("reading the transcript failed: ", lines.Error());
    for (const StoredLine& line : lines ? *lines : std::vector<StoredLine>()) {
        Remember({line.number, std::make_shared<const std::string>(LineMarker(line.number) + line.bytes),
                  line.privateFrom.value_or(""), line.privateTo.value_or("")});
        // The host learns who whispered to whom, never what.
        const std::string whisper = line.privateTo ? "<br></a>" + HtmlEscape(line.poster) + " privately whispers " +
                                                         HtmlEscape(line.addressee.value_or("")) + " : \xE2\x80\xA6<br>\r\n"
                                                   : std::string();
        if (host_) host_->LinePosted(line.number, line, line.privateTo ? std::string_view(whisper) : line.bytes, nullptr);
    }
    // Numbers go on from the highest the file ever held. Without it the next line could take a
    // number the file holds, and no commit would succeed again: the room goes on without the file.
    const Result<int64_t> last = store_->LastLineNumber();
    if (!last) {
        site_.Notice(last.Error() + "; the room goes on without storing");
        store_.reset();
        return;
    }
    lastLine_ = std::max(lastLine_, *last);

    const int64_t now = UtcNowMs();
    const auto graceMs = options_.nameGrace.count();
    const Result<std::vector<StoredKey>> keys = store_->Keys();
    if (!keys) Trace("reading the stored keys failed: ", keys.Error());
    for (const StoredKey& key : keys ? *keys : std::vector<StoredKey>()) {
        const int64_t away = now - key.lastSeenUtcMs;
        if (away < 0 || away >= graceMs) {
            store_->ForgetKey(key.keyHash);
            continue;
        }
        HttpRequest request;
        request.RemoteAddress = "restored";
        request.Params = std::vector<std::string>{"USER=" + key.userName};
        const Result<UserTable::Registration> back = Users.RegisterUser(request);
        if (!back) {
            store_->ForgetKey(key.keyHash);
            continue;
        }
        ChatUser& user = Users[back->user];
        Users.SetKeyHash(back->user, key.keyHash);
        user.EntryPending = false;
        user.PostTokens = options_.postBurst;
        user.AwaySince = Clock::now() - std::chrono::milliseconds(away);
        Users.PresenceChanged();
        user.KeyStoredAt = Clock::now();
    }
    CommitStore();
    // From now on a turn that queues anything commits it at its end, before its replies go out.
    store_->OnFirstQueued([this] { site_.StoreCommit().Queued(); });
    site_.StoreCommit().SetCommit([this] { CommitStore(); });
    if (Users.TopIndex() > 0) StartSweep();

    indexRebuild_.setSingleShot(true);
    QObject::connect(&indexRebuild_, &QTimer::timeout, &indexRebuild_, [this] { RebuildIndexStep(); });
    WatchIndex();  // an index found broken as the file opened

    pruneTimer_.setTimerType(Qt::VeryCoarseTimer);
    pruneTimer_.setInterval(kPruneEvery);
    QObject::connect(&pruneTimer_, &QTimer::timeout, &pruneTimer_, [this] { PruneStep(); });
    pruneTimer_.start();
    PruneStep();
}

void ChatRoom::StoreKey(ChatUser& user) {
    if (!store_ || user.KeyHash.empty()) return;
    // The room makes every hash itself, so the store refuses none of them.
    if (!store_->SaveKey({user.KeyHash, user.UserName, user.DisplayName, UtcNowMs()}))
        Trace("the store refused the key hash of ", user.UserName);
    user.KeyStoredAt = Clock::now();
}

void ChatRoom::ForgetKey(const ChatUser& user) {
    if (store_ && !user.KeyHash.empty()) store_->ForgetKey(user.KeyHash);
}



namespace {

std::string LinesText(uint64_t count) { return std::to_string(count) + (count == 1 ? " line" : " lines"); }

}  // namespace

void ChatRoom::CommitStore() {
    if (!store_ || !store_->HasQueued()) return;
    const size_t lines = store_->QueuedLines();
    const Result<void> committed = store_->Commit();
    WatchIndex();
    const auto now = Clock::now();
    if (committed) {
        if (std::exchange(storeFailing_, false))
            site_.Notice("the store commits again; " + LinesText(unstoredLines_) + " went unstored");
        if (!sizeCheck_.isActive()) sizeCheck_.start();
        return;
    }
    unstoredLines_ += lines;
    storeFailing_ = true;
    if (lastStoreFailure_ != Clock::time_point{} && now - lastStoreFailure_ < kFailureReportEvery) return;
    lastStoreFailure_ = now;
    site_.Notice(committed.Error() + "; the room goes on without storing (" + LinesText(unstoredLines_) +
                 " unstored so far)");
}

void ChatRoom::RefreshStoredKeys() {
    if (!store_) return;
    const auto now = Clock::now();
    int refreshed = 0;
    for (UserIndex i = 1; i <= Users.TopIndex() && refreshed < kKeyRefreshesPerSweep; ++i) {
        ChatUser& user = Users[i];
        if (user.Address.empty() || user.AwaySince || !HasStreams(i)) continue;
        if (now - user.KeyStoredAt < options_.nameGrace / 2) continue;
        StoreKey(user);
        ++refreshed;
    }
    CommitStore();
}

void ChatRoom::PruneStep() {
    pruneQueued_ = false;
    if (!store_) return;
    const int64_t cutoff = UtcNowMs() - int64_t(options_.keepDays) * 24 * 3600 * 1000;
    Result<int> removed = store_->PruneStep(cutoff, kPruneRows);
    if (removed && *removed < kPruneRows) removed = store_->PruneToSize(options_.keepBytes, kPruneRows);
    WatchIndex();
    if (!removed) {
        Trace("pruning the transcript failed: ", removed.Error());
        return;
    }
    if (*removed > 0) PruneSoon();  // more may be left to go
}

void ChatRoom::PruneSoon() {
    if (std::exchange(pruneQueued_, true)) return;
    QTimer::singleShot(0, &pruneTimer_, [this] { PruneStep(); });
}

void ChatRoom::WatchIndex() {
    if (!store_) return;
    if (const std::optional<std::string> why = store_->TakeIndexFailure())
        site_.Notice(*why + "; the search index is rebuilt from the transcript, every line is stored meanwhile, "
                            "and search is unavailable until it is done");
    if (store_->IndexRebuilding() && !indexRebuild_.isActive()) indexRebuild_.start(0);
}

void ChatRoom::RebuildIndexStep() {
    if (!store_ || !store_->IndexRebuilding()) return;
    const Result<int> step = store_->RebuildIndexStep(kRebuildRows);
    if (!step) {
        Trace("rebuilding the search index failed: ", step.Error());
        WatchIndex();
        indexRebuild_.start(kRebuildRetry);
        return;
    }
    if (store_->IndexRebuilding()) indexRebuild_.start(0);  // after the events that wait
    else site_.Notice("the search index is rebuilt; search is available again");
}
