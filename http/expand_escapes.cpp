/*
 * Three passes, each over the previous one's result, turn template escapes into characters.
 */
#include "http/expand_escapes.h"

#include "text/replace_all.h"

std::string ExpandEscapes(std::string_view text) {
    std::string result = ReplaceAll(text, "\\n", "\r\n");
    result = ReplaceAll(result, "\\t", "\t");
    return ReplaceAll(result, "\\q", "\"");
}
