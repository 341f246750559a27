// The history page: a page of the conversation's lines, for a reader who scrolls back past what
// their stream replayed. history.html?BEFORE=N shows the kHistoryPageLines lines before line N,
// FROM=N those from line N on, AROUND=N the lines on both sides of N with N marked (where a search
// result leads), and no number the latest lines. Each line is a block of its own that carries its
// number, between links to the earlier and the later lines, so the page works without a script
// and a script can take the lines from it.
//
// Only someone present reads the room's past: the request must carry the key of a person in the
// room, and come from no other site. A whisper is on the pages of its two parties alone, marked
// as their streams showed it, and leaves no sign on anyone else's: every page's lines and links are
// chosen among the lines its reader may read. With a store the lines come from the transcript; without one
// they are the lines the room still holds in memory, and the page says that it keeps no
// transcript.
#include "chat/chat_room.h"

#include "chat/line_markers.h"
#include "chat/line_number.h"
#include "http/request_origin.h"
#include "text/fill_template.h"
#include "text/query.h"

#include <algorithm>
#include <functional>

namespace {

constexpr int kHistoryPageLines = 100;

constexpr std::string_view kNoTranscriptNote =
    "This room keeps no transcript: these are the lines it still holds in memory, and they are gone "
    "when it stops.";
constexpr std::string_view kBeginningNote = "This is where the room's record of the conversation begins.";
constexpr std::string_view kLatestNote = "These are the latest lines.";
constexpr std::string_view kNoLinesNote = "<p class=\"empty\">No lines here.</p>";
constexpr std::string_view kNotALineNumberPage =
    "<html><h1>No such line</h1><p>The page's address does not name a line of the conversation. "
    "<a href=\"history.html\">The latest lines</a>";
constexpr std::string_view kHistoryFailedPage =
    "<html><h1>Not now</h1><p>The room's transcript cannot be read at the moment. Try again in a while.";

// Where a page of history starts, and how.
enum class Anchor { Latest, Before, From, Around };

// The lines of one page, with whether there are lines before and after it: from the store, or from
// the lines in memory. `lines` numbered below `number` and `from` numbered from it.
struct HistorySource {
    std::function<Result<std::vector<NumberedLine>>(int64_t before, int count)> before;
    std::function<Result<std::vector<NumberedLine>>(int64_t from, int count)> from;
};

struct HistoryWindow {
    std::vector<NumberedLine> lines;
    std::optional<int64_t> earlier;  // BEFORE this, when there are earlier lines
    std::optional<int64_t> later;    // FROM this, when there are later lines
};

Result<HistoryWindow> WindowOf(const HistorySource& source, Anchor anchor, int64_t number) {
    HistoryWindow window;
    const auto take = [&](Result<std::vector<NumberedLine>> part) -> Result<void> {
        if (!part) return Failure{part.Error()};
        window.lines.insert(window.lines.end(), part->begin(), part->end());
        return {};
    };
    Result<void> read;
    switch (anchor) {
    case Anchor::Latest: read = take(source.before(INT64_MAX, kHistoryPageLines)); break;
    case Anchor::Before: read = take(source.before(number, kHistoryPageLines)); break;
    case Anchor::From: read = take(source.from(number, kHistoryPageLines)); break;
    case Anchor::Around:
        read = take(source.before(number, kHistoryPageLines / 2));
        if (read) read = take(source.from(number, kHistoryPageLines / 2));
        break;
    }
    if (!read) return Failure{read.Error()};
    // A page with no lines still links to the lines on either side of where it was asked for.
    const int64_t first = window.lines.empty() ? number : window.lines.front().number;
    const int64_t next = window.lines.empty() ? number : window.lines.back().number + 1;
    const Result<std::vector<NumberedLine>> before = source.before(first, 1);
    if (!before) return Failure{before.Error()};
    if (!before->empty()) window.earlier = first;
    if (anchor != Anchor::Latest) {
        const Result<std::vector<NumberedLine>> after = source.from(next, 1);
        if (!after) return Failure{after.Error()};
        if (!after->empty()) window.later = next;
    }
    return window;
}

// The same pages over the lines in memory, oldest first.
HistorySource MemorySource(const std::vector<NumberedLine>& lines) {
    return {[&lines](int64_t before, int count) -> Result<std::vector<NumberedLine>> {
                const auto end = std::lower_bound(lines.begin(), lines.end(), before,
                                                  [](const NumberedLine& line, int64_t n) { return line.number < n; });
                const auto start = end - std::min<std::ptrdiff_t>(count, end - lines.begin());
                return std::vector<NumberedLine>(start, end);
            },
            [&lines](int64_t from, int count) -> Result<std::vector<NumberedLine>> {
                const auto start = std::lower_bound(lines.begin(), lines.end(), from,
                                                    [](const NumberedLine& line, int64_t n) { return line.number < n; });
                const auto end = start + std::min<std::ptrdiff_t>(count, lines.end() - start);
                return std::vector<NumberedLine>(start, end);
            }};
}

std::string Link(std::string_view field, int64_t number, std::string_view rel, std::string_view text) {
    return "<a href=\"history.html?" + std::string(field) + "=" + std::to_string(number) + "\" rel=\"" +
           std::string(rel) + "\">" + std::string(text) + "</a>";
}

// A line as the stream showed it, in a block that carries its number; the line the page was
// asked around is marked.
std::string LineBlock(const NumberedLine& line, bool asked) {
    const std::string number = std::to_string(line.number);
    return "<div class=\"line" + std::string(asked ? " asked" : "") + "\" id=\"line-" + number + "\" data-line=\"" +
           number + "\">" + line.bytes + "</div>\r\n";
}

}  // namespace

std::optional<UserIndex> ChatRoom::ReaderOf(const HttpRequest& request) const {
    if (FromAnotherSite(request.Headers)) return std::nullopt;
    const std::vector<std::string> hashes = KeyHashes(request);
    if (hashes.empty()) return std::nullopt;
    for (UserIndex i = 1; i <= Users.TopIndex(); ++i)
        if (!Users[i].Address.empty() && CarriesKeyOf(Users[i], hashes)) return i;
    return std::nullopt;
}

std::vector<NumberedLine> ChatRoom::LinesInMemory(const std::string& reader) const {
    std::vector<NumberedLine> lines;
    lines.reserve(history_.size());
    const auto take = [&](const RoomLine& line) {
        std::string_view bytes = *line.chunk;
        if (const std::string marker = LineMarker(line.number); bytes.starts_with(marker)) bytes.remove_prefix(marker.size());
        lines.push_back({line.number, 0, "", std::string(bytes)});
    };
    // Both are in the order of their numbers; the reader's whispers go between the other lines.
    auto whisper = whispers_.begin();
    for (const RoomLine& line : history_) {
        for (; whisper != whispers_.end() && whisper->number < line.number; ++whisper)
            if (whisper->ReplaysTo(reader)) take(*whisper);
        take(line);
    }
    for (; whisper != whispers_.end(); ++whisper)
        if (whisper->ReplaysTo(reader)) take(*whisper);
    return lines;
}

Reply ChatRoom::HistoryRoute(SlotRef /*slot*/, const HttpRequest& request) {
    const std::optional<UserIndex> reader = ReaderOf(request);
    if (!reader) return site_.StatusPage("403 Forbidden", kOnlyPeoplePresentPage);
    const std::string& readerKey = Users[*reader].KeyHash;

    Anchor anchor = Anchor::Latest;
    int64_t number = INT64_MAX;
    for (const auto& [field, kind] : {std::pair{"BEFORE", Anchor::Before}, std::pair{"FROM", Anchor::From},
                                      std::pair{"AROUND", Anchor::Around}}) {
        const std::optional<std::string> value = GetParam(request.Params, field);
        if (!value) continue;
        const std::optional<int64_t> asked = LineNumberOf(*value);
        if (!asked) return site_.StatusPage("400 Bad Request", kNotALineNumberPage);
        anchor = kind;
        number = *asked;
        break;
    }

    const std::vector<NumberedLine> inMemory = store_ ? std::vector<NumberedLine>() : LinesInMemory(readerKey);
    const HistorySource source =
        store_ ? HistorySource{[&](int64_t before, int count) { return store_->LinesBefore(before, count, readerKey); },
                               [&](int64_t from, int count) { return store_->LinesFrom(from, count, readerKey); }}
               : MemorySource(inMemory);
    const Result<HistoryWindow> window = WindowOf(source, anchor, number);
    if (!window) {
        site_.Notice(window.Error() + "; a history page could not be shown");
        return site_.StatusPage("503 Service Unavailable", kHistoryFailedPage);
    }

    std::string lines;
    for (const NumberedLine& line : window->lines) lines += LineBlock(line, anchor == Anchor::Around && line.number == number);
    const std::string earlier = window->earlier ? Link("BEFORE", *window->earlier, "prev", "Earlier lines")
                                : window->lines.empty() ? std::string()
                                                        : std::string(kBeginningNote);
    const std::string later = window->later ? Link("FROM", *window->later, "next", "Later lines") : std::string(kLatestNote);
    const SharedText file = site_.ReadPage("history.html");  // a missing file reads as empty text
    std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                    {{"%NOTE%", store_ ? std::string_view() : kNoTranscriptNote},
                                     {"%EARLIER%", earlier},
                                     {"%LINES%", window->lines.empty() ? kNoLinesNote : std::string_view(lines)},
                                     {"%LATER%", later}});
    return Reply::Page(site_.PageHeader(), std::move(page));
}
