// LogList: one of the window's two logs, the request log List1 or the list of streaming clients
// List2. Lines are only ever added. Each line also goes to standard output behind a prefix
// ("request: ", "stream: ") so that a server without a window can be followed; control characters
// that a peer slipped into a line are written as \xHH there, so one request is one output line.
#pragma once

#include "server/log_model.h"

#include <QPointer>

#include <string>

class LogList {
public:
    explicit LogList(std::string prefix) : prefix_(std::move(prefix)) {}

    void AddItem(const std::string& line);
    void ShowIn(LogModel* view) { view_ = view; }

private:
    std::string prefix_;
    QPointer<LogModel> view_;
};
