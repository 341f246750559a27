#include "text/fill_template.h"

std::string FillTemplate(std::string_view text, std::initializer_list<Fill> fills) {
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    // Every placeholder starts with the same kind of character in practice ("%"), but nothing
    // here relies on it: each position is tried against each placeholder.
    for (size_t i = 0; i < text.size();) {
        const Fill* hit = nullptr;
        for (const Fill& fill : fills)
            if (!fill.first.empty() && text.substr(i, fill.first.size()) == fill.first) {
                hit = &fill;
                break;
            }
        if (!hit) {
            ++i;
            continue;
        }
        result.append(text, start, i - start);
        result.append(hit->second);
        i += hit->first.size();
        start = i;
    }
    result.append(text, start);
    return result;
}
