#include "server/command_line.h"

#include <charconv>

namespace {

// The option's value: the next argument, or what follows "=" in "--name=value".
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
               std::string& error) {
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        value = args[++i];
        return true;
    }
    value = arg.substr(name.size() + 1);
    return true;
}

bool Matches(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

bool TakeNumber(const std::vector<std::string>& args, size_t& i, const std::string& name, int low, int high,
                int& number, std::string& error) {
    std::string value;
    if (!TakeValue(args, i, name, value, error)) return false;
    int parsed = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc() || end != value.data() + value.size() || parsed < low || parsed > high) {
        error = name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                (value.empty() ? std::string("nothing") : value);
        return false;
    }
    number = parsed;
    return true;
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    CommandLine options;
    const auto limit = [&](size_t& i, const char* name, std::optional<std::chrono::milliseconds>& into) {
        int ms = 0;
        if (!TakeNumber(args, i, name, 1, 3600000, ms, error)) return false;
        into = std::chrono::milliseconds(ms);
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool ok = true;
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (Matches(arg, "--port")) {
            ok = TakeNumber(args, i, "--port", 0, 65535, options.port, error);
        } else if (Matches(arg, "--history")) {
            ok = TakeNumber(args, i, "--history", 0, 1000, options.history, error);
        } else if (Matches(arg, "--max-per-address")) {
            ok = TakeNumber(args, i, "--max-per-address", 0, 1 << 20, options.maxPerAddress, error);
        } else if (Matches(arg, "--request-deadline-ms")) {
            ok = limit(i, "--request-deadline-ms", options.requestDeadline);
        } else if (Matches(arg, "--stall-limit-ms")) {
            ok = limit(i, "--stall-limit-ms", options.stallLimit);
        } else if (Matches(arg, "--enter-deadline-ms")) {
            ok = limit(i, "--enter-deadline-ms", options.enterDeadline);
        } else {
            error = "unknown argument: " + arg;
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    return options;
}
