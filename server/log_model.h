// LogModel: the lines of one of the window's logs as its list view sees them. Lines arrive one
// at a time, as fast as requests do, and are handed to the view in batches: after a quiet spell a
// line goes at the next turn of the event loop, and under a burst batches come at most every
// kMinBatchIntervalMs, so the view's work per second stays the same however fast lines arrive.
// Only the newest kMaxLines are kept: older lines are dropped, so memory stays flat however long
// the server runs. Lines live in a ring of reused slots, so that once the slots have grown to the
// lines' length a line costs no allocation. Each line is its own tooltip, since a narrow view cuts
// long lines; a line longer than kMaxLineBytes is kept cut to that length.
#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QTimer>

#include <string>
#include <string_view>
#include <vector>

class LogModel : public QAbstractListModel {
public:
    static constexpr int kMaxLines = 10'000;
    static constexpr size_t kMaxLineBytes = 512;
    // Few updates a second for a reader to follow, each of them as costly as any other.
    static constexpr int kMinBatchIntervalMs = 250;

    explicit LogModel(QObject* parent = nullptr);

    // Queues a line (Latin-1); it reaches the view with the next batch.
    void Append(std::string_view line);
    // Hands the queued lines over now.
    void Flush();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    const std::string& Slot(size_t row) const { return slots_[(first_ + row) % slots_.size()]; }
    std::string& Slot(size_t row) { return slots_[(first_ + row) % slots_.size()]; }

    // Room for every line shown and as many waiting; a line is written where no row points yet.
    std::vector<std::string> slots_;
    size_t first_ = 0;    // the slot of row 0
    size_t shown_ = 0;    // the rows the view knows of
    size_t pending_ = 0;  // the lines after them, waiting for the next batch
    QTimer batchTimer_;
    QElapsedTimer sinceBatch_;
};
