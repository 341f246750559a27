// The command line of the benchmark programs: "--name value" pairs, read by the program's own
// table of options, each with the values it takes. Defaults are the program's; an unknown name,
// a missing value, a value out of its range or a required option left out prints the program's
// usage and exits with status 2.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Takes an option's value into the program's settings; false for a value it refuses.
using Taker = std::function<bool(std::string_view)>;

struct Option {
    std::string_view name;
    Taker take;
    bool required = false;
};

constexpr bool kRequired = true;

[[noreturn]] inline void ExitWithUsage(std::string_view usage) {
    std::fprintf(stderr, "%.*s", int(usage.size()), usage.data());
    std::exit(2);
}

inline void ParseOptions(int argc, char** argv, std::initializer_list<Option> options, std::string_view usage) {
    std::vector<bool> given(options.size(), false);
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        size_t which = 0;
        while (which < options.size() && options.begin()[which].name != name) ++which;
        if (which == options.size() || i + 1 >= argc || !options.begin()[which].take(argv[i + 1]))
            ExitWithUsage(usage);
        given[which] = true;
    }
    for (size_t i = 0; i < options.size(); ++i)
        if (options.begin()[i].required && !given[i]) ExitWithUsage(usage);
}

// A whole number from `least` to `most`.
template <class Int>
Taker Number(Int& to, Int least, Int most) {
    return [&to, least, most](std::string_view text) {
        Int n{};
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || n < least || n > most)
            return false;
        to = n;
        return true;
    };
}

inline Taker Real(double& to, double least, double most) {
    return [&to, least, most](std::string_view text) {
        const std::string copy(text);
        char* end = nullptr;
        errno = 0;
        const double x = std::strtod(copy.c_str(), &end);
        if (copy.empty() || *end != '\0' || errno != 0 || !(x >= least && x <= most)) return false;
        to = x;
        return true;
    };
}

// A list of whole numbers from `least` to `most`, separated by commas, at least one.
inline Taker Numbers(std::vector<int>& to, int least, int most) {
    return [&to, least, most](std::string_view text) {
        std::vector<int> got;
        for (size_t start = 0;;) {
            const size_t comma = std::min(text.find(',', start), text.size());
            int n = 0;
            if (!Number(n, least, most)(text.substr(start, comma - start))) return false;
            got.push_back(n);
            if (comma == text.size()) break;
            start = comma + 1;
        }
        to = std::move(got);
        return true;
    };
}

inline Taker Text(std::string& to) {
    return [&to](std::string_view text) {
        to = text;
        return true;
    };
}

// One of `choices`, kept as it is.
inline Taker OneOf(std::string& to, std::initializer_list<std::string_view> choices) {
    std::vector<std::string_view> allowed(choices);
    return [&to, allowed](std::string_view text) {
        for (std::string_view choice : allowed)
            if (text == choice) {
                to = text;
                return true;
            }
        return false;
    };
}

// `on` sets the setting, `off` clears it: "1" and "0", or two names.
inline Taker Switch(bool& to, std::string_view on, std::string_view off) {
    return [&to, on, off](std::string_view text) {
        if (text != on && text != off) return false;
        to = text == on;
        return true;
    };
}

// The bytes of the file the value names.
inline Taker FileBytes(std::string& to) {
    return [&to](std::string_view path) {
        std::ifstream in(std::string(path), std::ios::binary);
        if (!in) return false;
        to.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
}

}  // namespace bench
