/*
 * Turns a text into SVG markup by scanning the library's module matrix row by row and gathering
 * each run of dark modules into one closed subpath.
 */
#include "chat/qr_svg.h"

#include "text/html.h"

#include <qrencode.h>

#include <memory>

namespace {

constexpr int kQuietModules = 4;

struct FreeCode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<std::string> QrSvg(std::string_view text) {
    if (text.empty() || text.size() > kMaxQrBytes) return std::nullopt;
    // The length is passed with the bytes, so a NUL does not end the text; version 0 lets the
    // library pick the smallest size that fits.
    const std::unique_ptr<QRcode, FreeCode> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) return std::nullopt;
    const int width = code->width;
    const int side = width + 2 * kQuietModules;
    // One run of dark modules in a row is one rectangle of the path.
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width;) {
            // Only the lowest bit of a module's byte says dark; the others tell its role and are
            // masked off.
            if (!(code->data[y * width + x] & 1)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (code->data[y * width + x + run] & 1)) ++run;
            // A run of 7 from x 0 in row 0 gives "M4 4h7v1h-7z".
            path += "M" + std::to_string(x + kQuietModules) + " " + std::to_string(y + kQuietModules) + "h" +
                    std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    const std::string size = std::to_string(side);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code for " + HtmlEscape(text) +
           "\"><rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
           "\"/></svg>";
}
