// LogModel: the lines of one of the window's logs as its list view sees them. Lines arrive one
// at a time, as fast as requests do; they are gathered and handed to the view in one batch a
// short while later, so a burst of requests costs the view one update whatever its size. Only
// the newest kMaxLines are kept: older lines are dropped, so memory stays flat however long the
// server runs. Each line is its own tooltip, since a narrow view cuts long lines.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QTimer>

#include <deque>

class LogModel : public QAbstractListModel {
public:
    static constexpr int kMaxLines = 10'000;
    // Long enough to gather a burst into one update, short enough that a line looks immediate.
    static constexpr int kBatchDelayMs = 50;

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
};
