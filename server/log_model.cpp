#include "server/log_model.h"

#include <algorithm>

LogModel::LogModel(QObject* parent) : QAbstractListModel(parent) {
    batchTimer_.setSingleShot(true);
    connect(&batchTimer_, &QTimer::timeout, this, &LogModel::Flush);
}

void LogModel::Append(QString line) {
    pending_.push_back(std::move(line));
    // More than a whole log's worth waiting: the oldest would be dropped on arrival anyway.
    if (pending_.size() > size_t(kMaxLines)) pending_.pop_front();
    if (batchTimer_.isActive()) return;
    const qint64 since = sinceBatch_.isValid() ? sinceBatch_.elapsed() : kMinBatchIntervalMs;
    batchTimer_.start(int(std::max<qint64>(0, kMinBatchIntervalMs - since)));
}

void LogModel::Flush() {
    batchTimer_.stop();
    if (pending_.empty()) return;
    sinceBatch_.start();
    // New lines first, then the overflow from the front: a view can tell whether it was at the
    // bottom before anything moved.
    const int first = int(lines_.size());
    beginInsertRows({}, first, first + int(pending_.size()) - 1);
    for (QString& line : pending_) lines_.push_back(std::move(line));
    pending_.clear();
    endInsertRows();
    if (lines_.size() > size_t(kMaxLines)) {
        const int excess = int(lines_.size()) - kMaxLines;
        beginRemoveRows({}, 0, excess - 1);
        lines_.erase(lines_.begin(), lines_.begin() + excess);
        endRemoveRows();
    }
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(lines_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(lines_.size())) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return lines_[size_t(index.row())];
    return {};
}
