// The limits table: every number the command line sets, one row each, with its default, its range,
// its unit and why it is what it is. The command line's options, their range checks and --help are
// made from these rows; the options structs of the server and the room take their defaults from
// them; a test finds every row in README.md and the manual page. Hidden rows are for tests and
// benchmarks, which shorten the server's time limits or the room's size; --help leaves them out.
//
// Below the table: the server's limits that are no option. The others are named where they are
// set, each with its reason, and every file that sets one is in this index. A named limit is a
// constexpr number whose name holds the word Max, Min, Most, Longest or Limit (kMaxUsers,
// kSweepIntervalMin, kLongestName, kInputLimit); a test reads the sources and fails on a file
// that sets one and is missing here. An entry is a path, then names in the same folder, then two
// spaces and what they bound; "name.*" is a header and its source.
//   net/socket_limits.h                    connections: input kept, output queued, deadlines,
//                                          lingering, descriptors held back, accepting, reading
//   net/socket_control.h                   a request's input, as the slot keeps it
//   net/control_array.h                    32,767 connection slots
//   http/client_address.cpp                an address's text in a forwarded header
//   http/room_hosts.h                      a host name's length
//   http/request_body.h                    a posted form's bytes
//   http/streams.h                         sweeps per keep-alive interval, the fan-out's share
//                                          of the loop, the streams a walk writes between looks
//   http/chunk_framing.h                   a stream's chunk size
//   server/log_list.h, log_model.h, log_output.h, notices.h
//                                          the logs: a value cut at 200 bytes, the window's lines,
//                                          standard output's buffer, notices a second
//   ui/form1_window.h                      the help file shown
//   app/program.cpp                        the loops --loops auto starts at most
//   text/strings.*                         the string cursor's 16-bit range and its arguments
//   text/line_text.h                       a chat line's characters, its values before decoding
//   text/query.cpp                         the digits of an escape
//   chat/shown_name.h                      a name's characters and bytes
//   chat/user_table.h                      32,767 people, an entry greeting's bytes, streams
//   chat/chat_room.h                       the replayed history's bytes, the room's sweep
//   chat/people_list.h                     the list of people's bytes
//   chat/person_key.h                      keys per cookie
//   chat/host_key.cpp                      the host key file's bytes
//   chat/host_room.h                       the host's sessions, bans, slow mode and export
//   chat/qr_svg.h                          a QR code's text
//   chat/line_words.cpp                    a line's time text
//   chat/transcript.cpp, transcript_store.*  the store's pruning, busy wait and journal
//   chat/transcript_search.cpp             lines indexed in one transaction at start
//   chat/search_query.h                    a search's bytes
//   chat/history_page.cpp, search_page.cpp  lines a history page, results and a query's bytes
//                                          on a search page
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

// One per row, in the table's order.
enum class Limit : size_t {
    Port,
    History,
    MaxPerAddress,
    PostRate,
    PostBurst,
    RegistrationsPerMinute,
    AddressPostRate,
    AddressPostBurst,
    NamesPerAddress,
    KeepDays,
    KeepMb,
    TrustedHops,
    BanMinutes,
    Loops,
    RequestDeadline,
    StallLimit,
    EnterDeadline,
    NameGrace,
    KeepAlive,
    MaxUsers,
    SearchRate,
    SearchIndex,
    BanMs,
};
inline constexpr size_t kLimitCount = size_t(Limit::BanMs) + 1;

struct LimitRow {
    Limit limit;
    std::string_view option;  // on the command line, after "--"
    int defaultValue;
    int low;   // the range, both ends included
    int high;
    std::string_view unit;  // what one counts; "ms" rows are durations
    std::string_view help;  // --help's sentence, which the default and the range follow
    std::string_view zero;  // what 0 means where it is not simply none, for --help
    std::string_view reason;
    bool hidden = false;  // for tests and benchmarks: not in --help
};

// The longest a hidden time limit may be set to: an hour, enough for a run that wants one out of
// its way altogether.
inline constexpr int kLongestTestDeadlineMs = 3'600'000;

inline constexpr std::array<LimitRow, kLimitCount> kLimitsTable{{
    {Limit::Port, "port", 80, 0, std::numeric_limits<uint16_t>::max(), "port", "Listen on TCP port N",
     "0 picks a free port",
     "HTTP's own port, so the room's address needs no port; 0 lets the system pick one, for tests"},
    {Limit::History, "history", 100, 0, 1000, "lines", "Show a newly opened room the last N lines", "",
     "a latecomer sees what was said; a replay of 1,000 lines (at most 512 KiB) fits a stream's output limit at "
     "once"},
    {Limit::MaxPerAddress, "max-per-address", 256, 0, 1 << 20, "connections",
     "Connections one address may hold at once", "0: no limit",
     "a household or a classroom behind one router shares an address; one peer cannot take the "
     "whole pool"},
    {Limit::PostRate, "post-rate", 5, 0, 1000, "lines a second", "Lines a second one person may post on average",
     "0: no limit", "faster than anyone types, far slower than a script filling every stream"},
    {Limit::PostBurst, "post-burst", 10, 1, 1000, "lines", "Lines one person may post at once", "",
     "a few lines pasted at once go through; at least 1, or nobody could post"},
    {Limit::RegistrationsPerMinute, "registrations-per-minute", 64, 0, 1 << 20, "people a minute",
     "People one address may enter a minute", "0: no limit",
     "a classroom behind one router enters together; one address cannot use up the room's names"},
    {Limit::AddressPostRate, "address-post-rate", 10, 0, 1 << 20, "lines a second",
     "Lines a second all the people of one address may post together on average", "0: no limit",
     "names are cheap: one address's names share this, so a script holding many names posts no "
     "faster than a few people typing"},
    {Limit::AddressPostBurst, "address-post-burst", 20, 1, 1 << 20, "lines",
     "Lines all the people of one address may post together at once", "",
     "a few people behind one router who post at the same moment go through; at least 1"},
    {Limit::NamesPerAddress, "names-per-address", 64, 0, 32767, "names",
     "Names one address may hold at once, those away within the name grace included", "0: no limit",
     "a classroom behind one router fits; one address cannot fill the room with names it holds "
     "through the grace"},
    {Limit::KeepDays, "keep-days", 30, 1, 36500, "days", "Keep stored lines this many days", "",
     "a month of conversation; a century at most"},
    {Limit::KeepMb, "keep-mb", 512, 1, 1 << 20, "MiB", "Keep the stored lines within this many MiB, the oldest going first",
     "", "months of a busy room, and no flood can fill the disk; a tebibyte at most"},
    {Limit::TrustedHops, "trusted-hops", 1, 1, 16, "proxies",
     "Read the client's address this many forwarded-for entries from the right, past trusted proxies", "",
     "one proxy in front of the room; a chain of proxies, each of them trusted, reads further left"},
    {Limit::BanMinutes, "ban-minutes", 60, 1, 10080, "minutes",
     "Keep a person the host removed out this many minutes", "",
     "long enough for a lesson or a meeting to go on in peace; a week at most"},
    {Limit::Loops, "loops", 1, 0, 64, "threads", "Serve the connections on N event loops, each a thread of its own",
     "0 or auto: the cores, at most 8",
     "one loop is the whole program on the window's thread, which holds a room of 10,000 at half a core; more "
     "spread the lines' writing over the cores for larger rooms; past 8 the room's own thread is the limit"},
    {Limit::RequestDeadline, "request-deadline-ms", 20000, 1, kLongestTestDeadlineMs, "ms", "", "",
     "a browser sends its request line at once; a connection that sends nothing must not hold its "
     "slot for ever",
     true},
    {Limit::StallLimit, "stall-limit-ms", 30000, 1, kLongestTestDeadlineMs, "ms", "", "",
     "a reader whose queued output makes no progress, or a stream's peer that acknowledges nothing, "
     "this long has gone",
     true},
    {Limit::EnterDeadline, "enter-deadline-ms", 60000, 1, kLongestTestDeadlineMs, "ms", "", "",
     "a browser opens the stream right after entering; entering alone must not fill the room", true},
    {Limit::NameGrace, "name-grace-ms", 120000, 1, kLongestTestDeadlineMs, "ms", "", "",
     "long enough for a reload or a lost network to come back under the name, short enough to free it "
     "soon",
     true},
    {Limit::KeepAlive, "keep-alive-ms", 25000, 1, kLongestTestDeadlineMs, "ms", "", "",
     "well below the read timeouts of proxies (nginx: 60 s) and the memory of NAT routers", true},
    {Limit::MaxUsers, "max-users", 32767, 1, 32767, "people", "", "",
     "people are numbered in 16 bits (chat/user_table.h); fewer lets a test fill the room", true},
    {Limit::SearchRate, "search-rate", 2, 0, 1000, "searches a second", "", "",
     "a search costs the transcript's index a few milliseconds; nobody reads results faster; 0 lifts it for "
     "tests and benchmarks",
     true},
    {Limit::SearchIndex, "search-index", 1, 0, 1, "on or off", "", "",
     "1 indexes each line for search as it is stored; 0 only for a benchmark that measures what that costs "
     "(the lines are indexed at the next start)",
     true},
    {Limit::BanMs, "ban-ms", 0, 0, kLongestTestDeadlineMs, "ms", "", "",
     "a test sees a ban end without waiting minutes; 0: --ban-minutes counts", true},
}};

constexpr const LimitRow& LimitOf(Limit limit) { return kLimitsTable[size_t(limit)]; }
constexpr int DefaultOf(Limit limit) { return LimitOf(limit).defaultValue; }
constexpr std::chrono::milliseconds DefaultMillisecondsOf(Limit limit) {
    return std::chrono::milliseconds(DefaultOf(limit));
}

constexpr bool RowsAreInOrderAndSound() {
    for (size_t i = 0; i < kLimitCount; ++i) {
        const LimitRow& row = kLimitsTable[i];
        if (size_t(row.limit) != i || row.low > row.high) return false;
        if (row.defaultValue < row.low || row.defaultValue > row.high) return false;
        if (row.hidden != row.help.empty()) return false;
    }
    return true;
}
static_assert(RowsAreInOrderAndSound(), "each row at its Limit's place, its default within its range, "
                                        "and help for exactly the rows that are not hidden");

// The value of every row: its default unless the command line gave another.
class LimitValues {
public:
    constexpr LimitValues() {
        for (size_t i = 0; i < kLimitCount; ++i) values_[i] = kLimitsTable[i].defaultValue;
    }
    constexpr int operator[](Limit limit) const { return values_[size_t(limit)]; }
    constexpr std::chrono::milliseconds Milliseconds(Limit limit) const {
        return std::chrono::milliseconds((*this)[limit]);
    }
    constexpr void Set(Limit limit, int value) { values_[size_t(limit)] = value; }

private:
    std::array<int, kLimitCount> values_{};
};

// The server's limits that are no option.

// How long the streams' last bytes may take to go out at shutdown before the program ends anyway.
inline constexpr std::chrono::milliseconds kShutdownLimit{2000};
// How often the shutdown looks whether everything queued has gone out.
inline constexpr std::chrono::milliseconds kShutdownPoll{10};
// The descriptors taken as the process's limit when the system sets none.
inline constexpr size_t kDescriptorsWhenUnlimited = size_t(1) << 20;
