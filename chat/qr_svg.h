// A QR code as inline SVG, for the join screen: libqrencode makes the code (medium error
// correction, which a projected or photographed screen reads well), this draws it as one path of
// dark modules on a white square with the four-module quiet zone readers need. The SVG scales
// to whatever box the page gives it and stays sharp.
//
// Limits: text up to kMaxQrBytes (a long address; QR codes hold more, but a denser code is
// harder to read off a wall).
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t kMaxQrBytes = 1024;

// The SVG element, its label naming `text` (escaped); nullopt when `text` is too long or the
// library fails.
std::optional<std::string> QrSvg(std::string_view text);
