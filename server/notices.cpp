/*
 * Limits notices per one-second window, which the first Report after an idle spell opens and the
 * single-shot timer closes.
 */
#include "server/notices.h"

#include "base/log_text.h"

#include <string>

Notices::Notices(LogOutput& output, QObject* parent) : QObject(parent), output_(output) {
    second_.setSingleShot(true);
    second_.setInterval(std::chrono::seconds(1));
    connect(&second_, &QTimer::timeout, this, &Notices::EndOfSecond);
}

void Notices::Report(std::string_view line) {
    if (!second_.isActive()) {
        shown_ = 0;
        second_.start();
    }
    if (shown_ >= kPerSecond) {
        ++suppressed_;
        return;
    }
    ++shown_;
    std::string text = "framechat: ";
    text.append(EscapeForLog(line)).append("\n");  // a notice may name what a peer sent
    output_.Write(text);
}

void Notices::EndOfSecond() {
    if (suppressed_ == 0) return;
    output_.Write("framechat: " + std::to_string(suppressed_) + " more notices like these were not shown\n");
    suppressed_ = 0;
}
