// Reply: what a route answers a request with; RunRoute puts it on the connection. A one-shot
// reply (a page, a status page, a page file, a redirect) is a head and a body: both go out, and
// the connection is closed once they have. A stream's reply is its keeper: the connection stays
// open, handed to it, and it opens the stream (streams.h), which writes into it from then on.
#pragma once

#include "net/output_queue.h"
#include "net/slot_ref.h"

#include <functional>
#include <string>
#include <string_view>

inline constexpr std::string_view kFileMissingText = "<html><h1>Resource Not Found";

class Reply {
public:
    // Given the stream's connection, whose opening it writes (streams.h); the connection is its
    // own then.
    using Keeper = std::function<void(SlotRef connection)>;

    // `head` (the status line and header lines) and `body` go out, then the connection closes.
    static Reply Page(std::string head, std::string body = {});
    // The same with a body shared, not copied: a page file as read.
    static Reply Page(std::string head, SharedText body);
    // A page file behind `header`, or the file-missing text when `content` is nullptr (a file
    // that is missing or cannot be read); `path` names it in the trace.
    static Reply File(const std::string& path, const SharedText& content, std::string header);
    // A 301 to `location`, without a body.
    static Reply Redirect(std::string_view location);
    // The connection stays open: `keeper` has it, and opens the stream on it.
    static Reply Stream(Keeper keeper);

    const std::string& Head() const { return head_; }
    std::string_view Body() const { return body_ ? std::string_view(*body_) : std::string_view(); }
    bool KeepsOpen() const { return bool(keeper_); }
    // Hands the open connection to the stream's keeper; only for a stream.
    void Keep(SlotRef connection) const { keeper_(connection); }

private:
    Reply(std::string head, SharedText body, Keeper keeper = {})
        : head_(std::move(head)), body_(std::move(body)), keeper_(std::move(keeper)) {}

    std::string head_;
    SharedText body_;  // nullptr: none
    Keeper keeper_;    // empty: a one-shot reply
};
