// LineLog: a log that lines are added to, one at a time, and never taken from: what the rooms
// write their streams, posts and host actions into. The server's logs (server/log_list.h) are
// such logs; the rooms know them only as this.
#pragma once

#include <string_view>

class LineLog {
public:
    // Adds `fixed` followed by `value`, the part a peer chose (which the log may cut and escape).
    virtual void AddItem(std::string_view fixed, std::string_view value = {}) = 0;

protected:
    ~LineLog() = default;
};
