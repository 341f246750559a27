#include "ui/log_list_view.h"

#include <QScrollBar>

LogListView::LogListView(QWidget* parent) : QListView(parent) {
    setUniformItemSizes(true);
    // Per item, so the scroll bar counts lines and a dropped line moves it by exactly one.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideMiddle);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void LogListView::setModel(QAbstractItemModel* model) {
    if (QAbstractItemModel* old = this->model()) disconnect(old, nullptr, this, nullptr);
    QListView::setModel(model);
    if (!model) return;
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { following_ = AtBottom(); });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] {
        if (following_) scrollToBottom();
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
        if (following_ || first != 0) return;
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() - (last - first + 1));
    });
}

bool LogListView::AtBottom() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum();
}
