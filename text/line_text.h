// What a chat line may hold before it is put into the room: text that cannot break the page it
// lands in, reorder the text around it or run on without end. Invalid UTF-8 becomes U+FFFD
// (one per maximal subpart, as browsers decode it); C0 controls other than tab, DEL and the C1
// controls go, and so do the bidi embedding, override and isolate controls, which would keep
// their effect past the end of the line. Other characters stay, emoji and marks included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kMaxLineChars = 500;
// What one value of a line may take as received, before it is decoded: a line's characters, all
// escaped, with room to spare, and still a bound on what decoding costs.
inline constexpr size_t kMaxReceivedValueBytes = 4096;

// `decoded`: one decoded value of a chat line (bytes, meant as UTF-8). The result is valid UTF-8
// of at most `maxChars` code points; a text that was longer ends with "…" (U+2026), which counts
// among the `maxChars`, in place of what was cut.
[[nodiscard]] std::string CleanLineText(std::string_view decoded, size_t maxChars = kMaxLineChars);

// A value exactly as received (still encoded), as a line holds it: capped at
// kMaxReceivedValueBytes before it is decoded, decoded once, cleaned and cut to `maxChars`.
[[nodiscard]] std::string CleanReceivedValue(std::string_view received, size_t maxChars = kMaxLineChars);
