// Fuzzes the markup helpers. StripHtml: the result holds no "<", is never longer than the text,
// and leaves a text without "<", ">" and "&nbsp;" as it is. HtmlEscape: the result holds none
// of < > " ' and every "&" in it starts one of the five entities it writes.
#include "finding.h"
#include "text/html.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool EveryAmpersandStartsAnEntity(std::string_view text) {
    static constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
    for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        bool known = false;
        for (const std::string_view entity : kEntities) known = known || text.substr(at).starts_with(entity);
        if (!known) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string stripped = StripHtml(text);
    if (stripped.find('<') != std::string::npos) Finding("StripHtml left a \"<\"");
    if (stripped.size() > text.size()) Finding("StripHtml made the text longer");
    if (text.find_first_of("<>") == std::string::npos && text.find("&nbsp;") == std::string::npos &&
        stripped != text) {
        Finding("StripHtml changed a text without markup");
    }

    const std::string escaped = HtmlEscape(text);
    if (escaped.find_first_of("<>\"'") != std::string::npos) Finding("HtmlEscape left a markup character");
    if (!EveryAmpersandStartsAnEntity(escaped)) Finding("HtmlEscape left a bare \"&\"");
    return 0;
}
