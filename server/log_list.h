// LogList: one of the window's two logs, the request log List1 or the list of streaming clients
// List2. Lines are only ever added. Each line also goes to standard output behind a prefix
// ("request: ", "stream: ") so that a server without a window can be followed; control, format and
// separator characters that a peer slipped into a line are escaped there (EscapeForLog), so one
// request is one output line and no line can reorder or hide the text of another.
// The part of a line that a peer chose (a page name, a parameter) is cut at kMaxValueBytes, so no
// request can make a long log line.
#pragma once

#include "base/line_log.h"
#include "server/log_model.h"
#include "server/log_output.h"

#include <QPointer>

#include <functional>

#include <string>
#include <string_view>

class LogList : public LineLog {
public:
    static constexpr size_t kMaxValueBytes = 200;

    LogList(std::string prefix, LogOutput& output) : prefix_(std::move(prefix)), output_(output) {}

    // Adds `fixed` followed by `value`, the peer's part, cut to its limit.
    void AddItem(std::string_view fixed, std::string_view value = {}) override;
    void ShowIn(LogModel* view) { view_ = view; }
    // Each line, cut, also goes to `relay`: a connection loop's log, which the window on the
    // room's thread shows (ShowLine).
    void RelayTo(std::function<void(std::string line)> relay) { relay_ = std::move(relay); }
    // Shows a line that another thread's log has written already.
    void ShowLine(const std::string& line) {
        if (view_) view_->Append(line);
    }

private:
    std::string prefix_;
    LogOutput& output_;
    QPointer<LogModel> view_;
    std::function<void(std::string line)> relay_;
};
