// The chat room's test fixture: a server with the small fixture pages, and the steps of a
// participant: entering, opening the body stream (read through a strict chunked decoder),
// posting, and reading the next chat line with its time of day masked.
#pragma once

#include "chunked_stream.h"
#include "server_test.h"
#include "stream_wire.h"

#include <cctype>
#include <cstdlib>
#include <charconv>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace chat {

using namespace std::chrono_literals;
using fixture::kHeader;
using wire::kLeftAfterOpening;
using wire::kLineEnd;
using wire::kStreamOpening;

constexpr std::string_view kTimeMark = "HH:MM:SS";

// A chat line as it must arrive, with the time of day written as HH:MM:SS.
inline std::string ChatLine(const std::string& user, const std::string& action, const std::string& whoTo,
                     const std::string& says) {
    return wire::ChatLine(kTimeMark, user, action, whoTo, says);
}

// The line with its time of day (C locale: two-digit hours, minutes, seconds) replaced by the mark,
// or unchanged when no such time stands where it belongs.
inline std::string WithoutTime(std::string line) {
    constexpr std::string_view opening = wire::kLineStart;
    if (line.size() < opening.size() + 10 || !line.starts_with(opening)) return line;
    const std::string_view time = std::string_view(line).substr(opening.size(), 10);
    for (size_t i = 0; i < time.size(); ++i) {
        const bool ok = i == 2 || i == 5 ? time[i] == ':'
                        : i == 8         ? time[i] == ')'
                        : i == 9         ? time[i] == ' '
                                         : std::isdigit(static_cast<unsigned char>(time[i])) != 0;
        if (!ok) return line;
    }
    line.replace(opening.size(), 8, kTimeMark);
    return line;
}

// The poster's number and the line's number of "<br></a>(HH:MM:SS) U<poster> says all : <n><br>"
// CR LF CR LF; nullopt for any other line.
inline std::optional<std::pair<int, int>> Numbered(const std::string& line) {
    wire::SaidToAll parts;
    if (!line.ends_with(kLineEnd) ||
        !wire::SplitSaidToAll(std::string_view(line).substr(0, line.size() - kLineEnd.size()), parts) ||
        parts.time != kTimeMark || !parts.user.starts_with('U'))
        return std::nullopt;
    const auto number = [](std::string_view text, int& n) {
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
        return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
    };
    int poster = 0;
    int n = 0;
    if (!number(parts.user.substr(1), poster) || !number(parts.says, n)) return std::nullopt;
    return std::pair{poster, n};
}

inline std::string PostQuery(const std::string& user, const std::string& action, const std::string& whoTo,
                      const std::string& says) {
    return "USER=" + user + "&ACTION=" + action + "&WHOTO=" + whoTo + "&SAYS=" + says;
}

inline std::string FramesPage(const std::string& user, const std::string& says) {
    return kHeader + "frames user=[" + user + "] says=[" + says + "] again=[" + user + "]\n";
}

// The sorry page for a name the rules refuse, for a name someone else holds, and for an entry
// that may be let in later (a rate, a cap, a full room), with the Retry-After it carries.
inline const std::string kSorryPage = kHeader + fixture::kSorry;
inline const std::string kNameHeldSorry = fixture::StatusHeader("409 Conflict") + fixture::kSorry;
inline std::string LaterSorry(const std::string& status, int retryAfter) {
    std::string header = fixture::StatusHeader(status);
    header.insert(header.size() - 2, "Retry-After: " + std::to_string(retryAfter) + "\r\n");
    return header + fixture::kSorry;
}
// Whether a reply is the sorry page, under any status.
inline bool IsSorry(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 ") && reply.ends_with("\r\n\r\n" + fixture::kSorry);
}
// The status line of a reply, and its Retry-After (0: none).
inline std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
inline int RetryAfterOf(const std::string& reply) {
    const size_t at = reply.find("\r\nRetry-After: ");
    if (at == std::string::npos || at > reply.find("\r\n\r\n")) return 0;
    return std::atoi(reply.c_str() + at + 15);
}

// The refusals of a post: no one in the room goes by the name; someone does, and the post does
// not carry their key.
// For a name that could never enter: the way in.
inline const std::string kNotInRoomReply =
    fixture::StatusHeader("403 Forbidden") +
    "<html><h1>Not posted</h1><p>You are not in the room under this name. "
    "<a href=\"login.html\" target=\"_top\">Enter the room again</a>";
// For a name the room does not know now: `user` as it was sent, `shown` as the link names it.
inline std::string NotInRoomReply(const std::string& user, const std::string& shown) {
    return fixture::StatusHeader("403 Forbidden") +
           "<html><h1>Not posted</h1><p>You are not in the room under this name. "
           "<a href=\"frames.html?USER=" + user + "\" target=\"_top\">Enter the room again as " + shown + "</a>";
}
inline const std::string kNameHeldReply =
    fixture::StatusHeader("403 Forbidden") +
    "<html><h1>Not posted</h1><p>This name is held by someone in the room, and this browser does not "
    "hold its key. <a href=\"login.html\" target=\"_top\">Enter under your own name</a>";

// The banner for `shownName`, listing `present` (already escaped) in this order.
inline std::string BannerPage(const std::string& shownName, const std::vector<std::string>& present) {
    std::string list;
    for (const auto& name : present) list += "\t<option value=\"" + name + "\">" + name + "\r\n";
    return kHeader + "banner name=[" + shownName + "]\n<select>\n" + list + "</select>\n";
}

// The same with `away` listed as away: greyed by its class, and "(away)" in its text.
inline std::string BannerPageWithAway(const std::string& shownName, const std::vector<std::string>& present,
                                      const std::string& away) {
    std::string page = BannerPage(shownName, present);
    const std::string plain = "\t<option value=\"" + away + "\">" + away + "\r\n";
    page.replace(page.find(plain), plain.size(), "\t<option class=\"away\" value=\"" + away + "\">" + away + " (away)\r\n");
    return page;
}

// A reply's status line, without its line end.
inline std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline const std::string kSecond = "127.0.0.2";  // another machine of the network, as the server sees it

// The USER value of a query, as it stands there.
inline std::string UserOf(const std::string& query) {
    const size_t at = query.starts_with("USER=") ? 0 : query.find("&USER=");
    if (at == std::string::npos) return {};
    const size_t start = query.find('=', at) + 1;
    return query.substr(start, query.find('&', start) - start);
}

// The first key of the key cookie a reply sets, or empty; `reply` loses its Set-Cookie line, so
// that the page can be compared as it is.
inline std::string TakeKey(std::string& reply) {
    const size_t line = reply.find("Set-Cookie: ");
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (line == std::string::npos || line > headerEnd) return {};
    const size_t end = reply.find("\r\n", line) + 2;
    const std::string cookie = reply.substr(line, end - line);
    reply.erase(line, end - line);
    const size_t equals = cookie.find('=');
    return cookie.substr(equals + 1, cookie.find_first_of(".;", equals) - equals - 1);
}

class ChatRoom : public ServerTest {
protected:
    // The limits on posting and entering are lifted unless a test sets them again (the last
    // setting counts).
    explicit ChatRoom(std::vector<std::string> args = {}, PageFiles pages = fixture::Pages())
        : ServerTest(std::move(pages), Unlimited(std::move(args))) {}

    static std::vector<std::string> Unlimited(std::vector<std::string> args) {
        args.insert(args.begin(), {"--post-rate", "0", "--registrations-per-minute", "0", "--address-post-rate", "0",
                                   "--names-per-address", "0"});
        return args;
    }
    // For a room whose tests read a stream from its first line: a new stream replays nothing.
    static std::vector<std::string> WithoutHistory(std::vector<std::string> args) {
        args.insert(args.begin(), {"--history", "0"});
        return args;
    }

    // Enters as a browser that holds no key yet; the key the reply sets is kept for the name.
    Client::Reply Enter(const std::string& query, const std::string& from = {}) {
        return EnterWith(query, from, {});
    }
    // Enters again from the browser that entered under the name, with its key.
    Client::Reply EnterAgain(const std::string& query, const std::string& from = {}) {
        return EnterWith(query, from, KeyHeader(UserOf(query)));
    }
    Client::Reply EnterWith(const std::string& query, const std::string& from, const std::string& headers) {
        Client::Reply reply = Get("/frames.html?" + query, from, headers);
        const std::string key = TakeKey(reply.data);
        if (!key.empty()) keys_[UserOf(query)] = key;
        return reply;
    }

    // The Cookie line of the browser that entered under `user`, or nothing.
    std::string KeyHeader(const std::string& user) const {
        const auto key = keys_.find(user);
        if (key == keys_.end()) return {};
        return "Cookie: framechat_" + std::to_string(Port()) + "=" + key->second + "\r\n";
    }

    // Opens the body frame with the user's key and checks its opening bytes and the marker of who
    // is present; the connection stays open, and what follows is read through a strict chunked
    // decoder.
    ChunkedStream OpenStream(const std::string& query, const std::string& from = {}, int receiveBuffer = 0) {
        Client stream;
        EXPECT_TRUE(stream.Connect(Port(), from, receiveBuffer));
        EXPECT_TRUE(stream.Send(fixture::Get("/body.html?" + query, KeyHeader(UserOf(query)))));
        const Client::Reply opening = stream.ReadExactly(kStreamOpening.size());
        EXPECT_EQ(opening.data, kStreamOpening);
        ChunkedStream chunked(std::move(stream), kLeftAfterOpening);
        // First comes who is present, for the page's list; LastPeopleMarker keeps it.
        lastPeopleMarker_ = chunked.ReadThrough("-->\r\n").data;
        EXPECT_TRUE(lastPeopleMarker_.starts_with("<!--people:")) << lastPeopleMarker_;
        return chunked;
    }

    // Posts with the poster's key, as their own browser would.
    Client::Reply Post(const std::string& query, const std::string& from = {}) {
        return Get("/banner.html?" + query, from, KeyHeader(UserOf(query)));
    }
    // Posts as anyone else would: with no key, or with `headers` of their own.
    Client::Reply PostWithout(const std::string& query, const std::string& from = {}, const std::string& headers = {}) {
        return Get("/banner.html?" + query, from, headers);
    }

    std::map<std::string, std::string> keys_;  // the key each name was entered with
    std::string lastPeopleMarker_;  // the marker the last stream opened with

    // The next chat line on a stream, its time replaced by the mark.
    // The markers the stream carries for pages with a script (who entered or left, keep-alive
    // comments) are not lines: they are left out here, and read with NextMarkers.
    static std::string NextLine(ChunkedStream& stream) {
        const Client::Reply reply = stream.ReadThrough(kLineEnd);
        if (stream.Malformed()) return "<bad chunked framing: " + stream.Fault() + ">";
        return reply.end == Client::End::Data ? WithoutTime(WithoutMarkers(reply.data))
                                              : "<no line; got \"" + reply.data.substr(0, 200) + "\">";
    }

    // The next chat line, its time replaced by the mark, and the number its marker gives it (0
    // when it carries none); presence markers before it are passed over.
    static std::pair<int64_t, std::string> NextNumberedLine(ChunkedStream& stream) {
        const Client::Reply reply = stream.ReadThrough(kLineEnd);
        if (stream.Malformed() || reply.end != Client::End::Data) return {0, "<no line>"};
        const size_t mark = reply.data.rfind(wire::kLineMarkStart);
        if (mark == std::string::npos) return {0, WithoutTime(WithoutMarkers(reply.data))};
        const auto numbered = wire::SplitLineMark(std::string_view(reply.data).substr(mark));
        if (!numbered) return {0, "<bad marker: " + reply.data.substr(mark, 40) + ">"};
        return {numbered->first, WithoutTime(std::string(numbered->second))};
    }

    // The text without its HTML comments, each with the line end that follows it.
    static std::string WithoutMarkers(std::string text) {
        for (size_t at; (at = text.find("<!--")) != std::string::npos;) {
            const size_t end = text.find("-->", at);
            if (end == std::string::npos) break;
            size_t past = end + 3;
            if (text.compare(past, 2, "\r\n") == 0) past += 2;
            text.erase(at, past - at);
        }
        return text;
    }
};


}  // namespace chat
