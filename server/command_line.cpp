#include "server/command_line.h"

#include "server/client_address.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

struct Options {
    QCommandLineOption port{"port", "Listen on TCP port N (default 80; 0 picks a free port).", "N", "80"};
    QCommandLineOption address{"address",
                               "Listen on this one IPv4 or IPv6 address only, for example 127.0.0.1 or ::1 "
                               "(default: every interface).",
                               "ADDR"};
    QCommandLineOption headless{"headless", "Run without the window and without opening a browser."};
    QCommandLineOption history{"history", "Show a newly opened room the last N lines (default 0, at most 1000).",
                               "N", "0"};
    QCommandLineOption maxPerAddress{"max-per-address",
                                     "Connections one address may hold at once (default 256; 0: no limit).", "N",
                                     "256"};
    QCommandLineOption postRate{"post-rate", "Lines a second one person may post on average (default 5; 0: no limit).",
                                "N", "5"};
    QCommandLineOption postBurst{"post-burst", "Lines one person may post at once (default 10).", "N", "10"};
    QCommandLineOption registrationsPerMinute{
        "registrations-per-minute", "People one address may enter a minute (default 64; 0: no limit).", "N", "64"};
    QCommandLineOption stateDir{"state-dir",
                                "Keep the conversation and the people's keys in DIR/room.sqlite3, so the room "
                                "comes back after a restart (default: nothing is stored).",
                                "DIR"};
    QCommandLineOption keepDays{"keep-days", "Keep stored lines this many days (default 30).", "N", "30"};
    QCommandLineOption trustedProxy{"trusted-proxy",
                                    "Take the client's address from X-Forwarded-For or Forwarded in requests "
                                    "from this reverse proxy's IPv4 or IPv6 address; may be given more than "
                                    "once (default: none, the headers are ignored).",
                                    "ADDR"};
    QCommandLineOption trace{"trace", "Write every trace message to standard error."};
    QCommandLineOption requestDeadline{"request-deadline-ms", "", "MS"};
    QCommandLineOption stallLimit{"stall-limit-ms", "", "MS"};
    QCommandLineOption enterDeadline{"enter-deadline-ms", "", "MS"};
    QCommandLineOption keepAlive{"keep-alive-ms", "", "MS"};
    QCommandLineOption maxUsers{"max-users", "", "N", "32767"};
    QCommandLineOption nameGrace{"name-grace-ms", "", "MS"};
};

bool Number(const QCommandLineParser& parser, const QCommandLineOption& option, int low, int high, int& into,
            std::string& error) {
    const QString text = parser.value(option);
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value < low || value > high || text.trimmed() != text || text.startsWith('+')) {
        error = "--" + option.names().front().toStdString() + " takes a number from " + std::to_string(low) +
                " to " + std::to_string(high) + ", not " + (text.isEmpty() ? "nothing" : "\"" + text.toStdString() + "\"");
        return false;
    }
    into = value;
    return true;
}

bool Limit(const QCommandLineParser& parser, const QCommandLineOption& option,
           std::optional<std::chrono::milliseconds>& into, std::string& error) {
    if (!parser.isSet(option)) return true;
    int ms = 0;
    if (!Number(parser, option, 1, 3600000, ms, error)) return false;
    into = std::chrono::milliseconds(ms);
    return true;
}

bool TrustedProxyList(const QCommandLineParser& parser, const QCommandLineOption& option,
                      std::vector<std::string>& into, std::string& error) {
    for (const QString& value : parser.values(option)) {
        const std::string text = value.toStdString();
        const std::optional<std::string> address = CanonicalAddress(text);
        if (!address) {
            error = "--trusted-proxy takes an IPv4 or IPv6 address, for example 127.0.0.1 or ::1, not \"" + text +
                    "\"";
            return false;
        }
        into.push_back(*address);
    }
    return true;
}

bool IsAddress(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 || ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

}  // namespace

// The options, or nullopt with `error` set.
static std::optional<CommandLine> Parse(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (QCommandLineOption* hidden :
         {&o.requestDeadline, &o.stallLimit, &o.enterDeadline, &o.maxUsers, &o.nameGrace, &o.keepAlive})
        hidden->setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineParser parser;
    parser.setApplicationDescription("A chat room for the local network, served to web browsers.");
    // Help and version of our own: Qt's would also offer its toolkit's options, which do not apply.
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version("version", "Show the version.");
    parser.addOptions({o.port, o.address, o.headless, o.history, o.maxPerAddress, o.postRate, o.postBurst,
                       o.registrationsPerMinute, o.stateDir, o.keepDays, o.trustedProxy, o.trace, help, version,
                       o.requestDeadline, o.stallLimit, o.enterDeadline, o.maxUsers, o.nameGrace, o.keepAlive});

    QStringList arguments{"framechat"};
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    if (!parser.parse(arguments)) {
        error = parser.errorText().toStdString();
        if (!error.empty() && error.back() == '.') error.pop_back();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = "unknown argument: " + parser.positionalArguments().front().toStdString();
        return std::nullopt;
    }

    CommandLine options;
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    // The parser names the program from a running application, which does not exist yet.
    options.helpText = parser.helpText().replace("<executable_name>", "framechat").toStdString();
    options.headless = parser.isSet(o.headless);
    options.trace = parser.isSet(o.trace);
    if (!Number(parser, o.port, 0, 65535, options.port, error) ||
        !Number(parser, o.history, 0, 1000, options.history, error) ||
        !Number(parser, o.maxPerAddress, 0, 1 << 20, options.maxPerAddress, error) ||
        !Limit(parser, o.requestDeadline, options.requestDeadline, error) ||
        !Limit(parser, o.stallLimit, options.stallLimit, error) ||
        !Limit(parser, o.enterDeadline, options.enterDeadline, error) ||
        !Limit(parser, o.nameGrace, options.nameGrace, error) ||
        !Number(parser, o.postRate, 0, 1000, options.postRate, error) ||
        !Number(parser, o.postBurst, 1, 1000, options.postBurst, error) ||
        !Number(parser, o.registrationsPerMinute, 0, 1 << 20, options.registrationsPerMinute, error) ||
        !Number(parser, o.keepDays, 1, 36500, options.keepDays, error) ||
        !Limit(parser, o.keepAlive, options.keepAlive, error) ||
        !TrustedProxyList(parser, o.trustedProxy, options.trustedProxies, error) ||
        !Number(parser, o.maxUsers, 1, 32767, options.maxUsers, error))
        return std::nullopt;
    options.stateDir = parser.value(o.stateDir).toStdString();
    if (parser.isSet(o.stateDir) && options.stateDir.empty()) {
        error = "--state-dir takes a folder";
        return std::nullopt;
    }
    if (parser.isSet(o.address)) {
        options.address = parser.value(o.address).toStdString();
        if (!IsAddress(options.address)) {
            error = "--address takes an IPv4 or IPv6 address, for example 127.0.0.1 or ::1, not \"" +
                    options.address + "\"";
            return std::nullopt;
        }
    }
    return options;
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
    std::string error;
    std::optional<CommandLine> options = Parse(args, error);
    if (!options) return Failure{error};
    return std::move(*options);
}
