#include "server/log_model.h"

#include <algorithm>

LogModel::LogModel(QObject* parent) : QAbstractListModel(parent), slots_(2 * size_t(kMaxLines)) {
    batchTimer_.setSingleShot(true);
    connect(&batchTimer_, &QTimer::timeout, this, &LogModel::Flush);
}

void LogModel::Append(std::string_view line) {
    // A whole log's worth waiting: every shown line would go anyway, so the batch goes now.
    if (pending_ == size_t(kMaxLines)) Flush();
    Slot(shown_ + pending_).assign(line.substr(0, kMaxLineBytes));
    ++pending_;
    if (batchTimer_.isActive()) return;
    const qint64 since = sinceBatch_.isValid() ? sinceBatch_.elapsed() : kMinBatchIntervalMs;
    batchTimer_.start(int(std::max<qint64>(0, kMinBatchIntervalMs - since)));
}

void LogModel::Flush() {
    batchTimer_.stop();
    if (pending_ == 0) return;
    sinceBatch_.start();
    // New lines first, then the overflow from the front: a view can tell whether it was at the
    // bottom before anything moved.
    beginInsertRows({}, int(shown_), int(shown_ + pending_) - 1);
    shown_ += pending_;
    pending_ = 0;
    endInsertRows();
    if (shown_ > size_t(kMaxLines)) {
        const size_t excess = shown_ - size_t(kMaxLines);
        beginRemoveRows({}, 0, int(excess) - 1);
        first_ = (first_ + excess) % slots_.size();
        shown_ -= excess;
        endRemoveRows();
    }
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(shown_);
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= shown_) return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const std::string& line = Slot(size_t(index.row()));
    return QString::fromLatin1(line.data(), qsizetype(line.size()));
}
