// Notices: the lines an operator should see on standard error: refusals at a limit, request-line
// deadlines, slow-reader cut-offs and the shutdown. A flood of them must not become a flood of
// output, so at most kPerSecond lines go out in any second; the rest are counted, and the count
// goes out as one line when the second is over.
#pragma once

#include "server/log_output.h"

#include <QTimer>

#include <chrono>
#include <string_view>

class Notices : public QObject {
public:
    static constexpr int kPerSecond = 10;

    explicit Notices(LogOutput& output, QObject* parent = nullptr);

    void Report(std::string_view line);

private:
    void EndOfSecond();

    LogOutput& output_;
    int shown_ = 0;
    size_t suppressed_ = 0;
    QTimer second_;
};
