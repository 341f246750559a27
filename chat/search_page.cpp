// The search page: search.html?Q=WORDS finds the lines of the transcript that hold every word,
// newest first, kResultsPerPage at a time (BEFORE=N goes on below line N). Each result shows when
// it was said, by whom, the line's words with the matched ones marked, and a link to the history
// around it. The words are the reader's own and shown escaped, as is every line.
//
// The cost of a search is bounded: a query past kMaxSearchBytes is refused before it is run, a
// page holds at most kResultsPerPage results, and each person may search searchRate times a second
// (a refusal says when to try again). Whatever the query, the reply is this page with a message,
// never an error page: text that cannot be searched says so. Only someone present may search, and
// a whisper is found for its two parties alone.
#include "chat/chat_room.h"

#include "chat/line_number.h"
#include "chat/search_query.h"
#include "text/fill_template.h"
#include "text/html.h"
#include "text/query.h"

#include <cmath>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResultsPerPage = 50;
// The query as received is cut here before it is decoded: three times the longest query, all of
// it escaped, and still a bound on what decoding costs.
constexpr size_t kMaxReceivedQueryBytes = kMaxSearchBytes * 3 + 3;

constexpr std::string_view kTooLong = "That search is longer than 200 bytes. Search for fewer words.";
constexpr std::string_view kNoWords = "Type a word or two to find the lines that hold them.";
constexpr std::string_view kCannotSearch =
    "That search could not be run. Search for plain words, or for \"words in quotes\" as a phrase.";
constexpr std::string_view kNoTranscript = "This room keeps no transcript, so there is nothing to search.";
constexpr std::string_view kSearchFailed = "The transcript cannot be searched at the moment. Try again in a while.";
constexpr std::string_view kIndexRebuilding =
    "The search index is being rebuilt, so search is unavailable for a while. Try again in a few minutes.";
constexpr std::string_view kTooLongSoFar =
    "That search takes long, so it stopped early: these are the newest lines it found.";
constexpr std::string_view kTooLongNothing =
    "That search takes too long and found nothing in its time. Search for words that are said less often.";
constexpr std::string_view kTooFast = "You are searching faster than the room answers. Try again in a moment.";

// The time of a line as the server's clock shows it, and as UTC for the page's script.
std::string TimeOf(int64_t utcMs, const char* format, bool utc) {
    const std::time_t seconds = std::time_t(utcMs / 1000);
    std::tm parts{};
    if (!(utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts))) return {};
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

// The found words, escaped, each match in <mark>; the poster's name, where the words begin with
// it, in <b>.
std::string MarkedWords(const FoundLine& line) {
    std::string words;
    for (const char c : line.marked)
        if (c != FoundLine::kMarkStart && c != FoundLine::kMarkEnd) words += c;
    size_t posterEnd = 0;  // in `marked`: where the name and its blank end
    if (!line.poster.empty() && words.starts_with(line.poster + " ")) {
        for (size_t seen = 0; posterEnd < line.marked.size() && seen < line.poster.size(); ++posterEnd)
            if (line.marked[posterEnd] != FoundLine::kMarkStart && line.marked[posterEnd] != FoundLine::kMarkEnd) ++seen;
        while (posterEnd < line.marked.size() && line.marked[posterEnd] == FoundLine::kMarkEnd) ++posterEnd;
    }
    std::string out = posterEnd > 0 ? "<b class=\"poster\">" : "";
    bool open = false;
    for (size_t at = 0; at < line.marked.size(); ++at) {
        if (posterEnd > 0 && at == posterEnd) {
            if (open) out += "</mark>";
            out += "</b>";
            if (open) out += "<mark>";
        }
        const char c = line.marked[at];
        if (c == FoundLine::kMarkStart) {
            out += "<mark>";
            open = true;
        } else if (c == FoundLine::kMarkEnd) {
            out += "</mark>";
            open = false;
        } else {
            out += HtmlEscape(std::string_view(&line.marked[at], 1));
        }
    }
    if (open) out += "</mark>";
    return out;
}

std::string ResultItem(const FoundLine& line) {
    const std::string number = std::to_string(line.number);
    // A whisper, found for one of its parties, is set apart as their stream set it apart.
    return std::string(line.whisper ? "<li class=\"private\">" : "<li>") + "<a class=\"time\" href=\"history.html?AROUND=" + number + "#line-" + number + "\"><time datetime=\"" +
           TimeOf(line.timeUtcMs, "%Y-%m-%dT%H:%M:%SZ", true) + "\">" + TimeOf(line.timeUtcMs, "%Y-%m-%d %H:%M", false) +
           "</time></a> <span class=\"words\">" + MarkedWords(line) + "</span></li>\r\n";
}

}  // namespace

std::optional<int> ChatRoom::SearchWait(ChatUser& user) {
    const double rate = options_.searchRate;
    if (rate <= 0) return std::nullopt;
    // A share of one second's searches, so that a person may search `rate` times at once.
    const double most = std::max(1.0, rate);
    const auto now = Clock::now();
    if (!user.SearchTokensAt) user.SearchTokens = most;
    else user.SearchTokens = std::min(most, user.SearchTokens + std::chrono::duration<double>(now - *user.SearchTokensAt).count() * rate);
    user.SearchTokensAt = now;
    if (user.SearchTokens >= 1) {
        user.SearchTokens -= 1;
        return std::nullopt;
    }
    return std::max(1, int(std::ceil((1 - user.SearchTokens) / rate)));
}

Reply ChatRoom::SearchRoute(SlotRef /*slot*/, const HttpRequest& request) {
    const std::optional<UserIndex> reader = ReaderOf(request);
    if (!reader) return site_.StatusPage("403 Forbidden", kOnlyPeoplePresentPage);

    const std::string received = GetParam(request.Params, "Q").value_or("");
    const bool tooLong = received.size() > kMaxReceivedQueryBytes;
    const std::string text = tooLong ? std::string() : UrlDecode(received);
    const std::optional<std::string> beforeText = GetParam(request.Params, "BEFORE");
    const std::optional<int64_t> before = beforeText ? LineNumberOf(*beforeText) : std::nullopt;

    std::string_view message;
    std::string results, more;
    std::string_view status;
    std::string extraHeaders;
    if (tooLong || text.size() > kMaxSearchBytes) {
        message = kTooLong;
    } else if (const std::string query = SearchQuery(text); query.empty()) {
        message = received.empty() ? std::string_view() : kNoWords;
    } else if (!store_) {
        message = kNoTranscript;
    } else if (store_->IndexRebuilding()) {
        message = kIndexRebuilding;
    } else if (const std::optional<int> wait = SearchWait(Users[*reader])) {
        message = kTooFast;
        status = "429 Too Many Requests";
        extraHeaders = RetryAfterLine(std::chrono::seconds(*wait));
    } else {
        // One more than a page says whether there is another.
        Result<FoundLines> searched = store_->Search(query, before.value_or(INT64_MAX), kResultsPerPage + 1, Users[*reader].KeyHash);
        if (!searched && store_->IndexRebuilding()) {
            WatchIndex();  // the search found it broken
            message = kIndexRebuilding;
        } else if (!searched) {
            // The query is made of quoted strings, so only a fault of the store gets here.
            site_.Notice(searched.Error() + "; a search could not be run");
            message = searched.Error().find("fts5:") != std::string::npos ? kCannotSearch : kSearchFailed;
        } else {
            std::vector<FoundLine>& found = searched->lines;
            const bool another = found.size() > size_t(kResultsPerPage) || (searched->cutShort && !found.empty());
            if (found.size() > size_t(kResultsPerPage)) found.pop_back();
            for (const FoundLine& line : found) results += ResultItem(line);
            if (searched->cutShort)
                message = found.empty() ? kTooLongNothing : kTooLongSoFar;
            else if (found.empty())
                message = before ? "No earlier line holds those words." : "No line holds those words.";
            if (another)
                more = "<a href=\"search.html?Q=" + UrlEncode(text) + "&amp;BEFORE=" +
                       std::to_string(found.back().number) + "\" rel=\"next\">Earlier results</a>";
        }
    }
    const SharedText file = site_.ReadPage("search.html");  // a missing file reads as empty text
    std::string page = FillTemplate(file ? std::string_view(*file) : std::string_view(),
                                    {{"%QUERY%", HtmlEscape(tooLong ? std::string_view() : std::string_view(text))},
                                     {"%MESSAGE%", message},
                                     {"%RESULTS%", results},
                                     {"%MORE%", more}});
    const std::string head = status.empty() ? site_.PageHeader() : site_.StatusHeader(status, extraHeaders);
    return Reply::Page(head, std::move(page));
}
