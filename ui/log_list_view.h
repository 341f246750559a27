// LogListView: the list view that shows one log. It follows the newest line while it shows the
// bottom of the log, and otherwise keeps the reader's lines in view as older ones are dropped
// from the top. Every line has one height, so the view never measures lines one by one; a line
// too long for the view loses its middle, which keeps the index and the name at its end
// readable, and shows whole as its tooltip.
#pragma once

#include <QListView>

class LogListView : public QListView {
public:
    explicit LogListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;

private:
    bool AtBottom() const;

    bool following_ = true;
};
