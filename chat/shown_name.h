// A person's name as a banner shows it for any request: the USER value as received, URL-decoded,
// stripped of markup, with the white space around it trimmed. The names of the people present are
// checked and normalised on entering (name_check.h); the name as received stays what the stream
// and posting compare.
//
// A shown name is at most kMaxShownChars characters (UTF-8 code points) and its HTML-escaped form
// at most kMaxEscapedBytes bytes, which bounds every banner: 32,767 people of the longest name
// make a list of under 16 MiB.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kMaxShownChars = 64;
inline constexpr size_t kMaxEscapedBytes = 240;
// What a name may take as received, markup and encoding included: the longest shown name with
// every character percent-encoded (64 × 12 bytes) and some markup. It bounds what the room holds
// per person.
inline constexpr size_t kMaxReceivedNameBytes = 1024;

std::string ShownName(std::string_view received);
