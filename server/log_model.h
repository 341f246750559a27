// LogModel: the lines of one of the window's logs as its list view sees them. Lines arrive one
// at a time, as fast as requests do, and are handed to the view in batches: after a quiet spell a
// line goes at the next turn of the event loop, and under a burst batches come at most every
// kMinBatchIntervalMs, so the view's work per second stays the same however fast lines arrive.
// Only the newest kMaxLines are kept: older lines are dropped, so memory stays flat however long
// the server runs. Each line is its own tooltip, since a narrow view cuts long lines.
#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <deque>

class LogModel : public QAbstractListModel {
public:
    static constexpr int kMaxLines = 10'000;
    // Few updates a second for a reader to follow, each of them as costly as any other.
    static constexpr int kMinBatchIntervalMs = 250;

    explicit LogModel(QObject* parent = nullptr);

    // Queues a line; it reaches the view with the next batch.
    void Append(QString line);
    // Hands the queued lines over now.
    void Flush();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::deque<QString> lines_;
    std::deque<QString> pending_;
    QTimer batchTimer_;
    QElapsedTimer sinceBatch_;
};
