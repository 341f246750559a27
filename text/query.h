// Query parameters and URL decoding. GetParam finds a named value in a request's parameter
// list, exactly as received (still encoded); UrlDecode turns "+" into a blank and percent
// escapes into their bytes; HexToChar and AppendItem serve UrlDecode. None of them fails: a
// missing parameter, list or escape gives absent, and an escape that cannot be read stays in
// the text as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The texts between the "&" signs of a query; nullopt when the request had no "?" at all.
using ParamList = std::optional<std::vector<std::string>>;

// The value after the first "=" of the first "name=value" entry whose name matches exactly
// (case included); entries without "=" are passed over.
[[nodiscard]] std::optional<std::string> GetParam(const ParamList& params, std::string_view name);

// Every "+" becomes a blank and every escape its byte, in one pass from left to right: an escape
// is a "%" followed by two hexadecimal digits, or by one when the text ends or another "%" follows
// it. What an escape produces is not decoded again, so "%2541" gives "%41" and "%4%41" gives the
// bytes 4 and "A". A "%" that starts no escape stays. The result is never longer than the text.
[[nodiscard]] std::string UrlDecode(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-._~") and those of `alsoKept` as a
// percent escape, for a value in a link or an address.
[[nodiscard]] std::string UrlEncode(std::string_view text, std::string_view alsoKept = {});

// The text cut to at most `limit` bytes, never inside a percent escape: how a value is capped
// before it is decoded.
[[nodiscard]] std::string_view CutEncoded(std::string_view text, size_t limit);

// The byte written by one or two hexadecimal digits (either case); nullopt for anything else.
[[nodiscard]] std::optional<char> HexToChar(std::string_view head);

// Appends value to list, creating the list when there is none yet.
template <class T>
void AppendItem(std::optional<std::vector<T>>& list, T value) {
    if (!list) list.emplace();
    list->push_back(std::move(value));
}
