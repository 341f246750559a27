#include "server/command_line.h"

#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    CommandLine options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
            std::string value;
            if (arg == "--port") {
                if (i + 1 >= args.size()) {
                    error = "--port needs a port number";
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(7);
            }
            int port = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                error = "not a port number: " + value;
                return std::nullopt;
            }
            options.port = port;
        } else if (arg == "--address" || arg.rfind("--address=", 0) == 0) {
            std::string value;
            if (arg == "--address") {
                if (i + 1 >= args.size()) {
                    error = "--address needs an address";
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(10);
            }
            in6_addr parsed{};
            if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1 &&
                ::inet_pton(AF_INET6, value.c_str(), &parsed) != 1) {
                error = "not an IPv4 or IPv6 address: " + value + " (for example 127.0.0.1 or ::1)";
                return std::nullopt;
            }
            options.address = value;
        } else {
            error = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    return options;
}
