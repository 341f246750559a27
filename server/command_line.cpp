#include "server/command_line.h"

#include "server/client_address.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// --help's line for a row: its sentence, then its default and its range.
QString HelpFor(const LimitRow& row) {
    if (row.hidden) return {};
    std::string text = std::string(row.help) + " (default " + std::to_string(row.defaultValue) + ", from " +
                       std::to_string(row.low) + " to " + std::to_string(row.high);
    if (!row.zero.empty()) text.append("; ").append(row.zero);
    return QString::fromStdString(text + ").");
}

QCommandLineOption OptionFor(const LimitRow& row) {
    QCommandLineOption option(QString::fromUtf8(row.option.data(), qsizetype(row.option.size())), HelpFor(row),
                              row.unit == "ms" ? "MS" : "N", QString::number(row.defaultValue));
    if (row.hidden) option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

struct Options {
    Options() {
        for (const LimitRow& row : kLimitsTable) limits.push_back(OptionFor(row));
    }
    const QCommandLineOption& operator[](Limit limit) const { return limits[size_t(limit)]; }

    std::vector<QCommandLineOption> limits;  // one for each row of the limits table, in its order
    QCommandLineOption address{"address",
                               "Listen on this one IPv4 or IPv6 address only, for example 127.0.0.1 or ::1 "
                               "(default: every interface).",
                               "ADDR"};
    QCommandLineOption headless{"headless", "Run without the window and without opening a browser."};
    QCommandLineOption stateDir{"state-dir",
                                "Keep the conversation and the people's keys in DIR/room.sqlite3, so the room "
                                "comes back after a restart (default: nothing is stored).",
                                "DIR"};
    QCommandLineOption trustedProxy{"trusted-proxy",
                                    "Take the client's address from X-Forwarded-For or Forwarded in requests "
                                    "from this reverse proxy's IPv4 or IPv6 address; may be given more than "
                                    "once (default: none, the headers are ignored).",
                                    "ADDR"};
    QCommandLineOption trace{"trace", "Write every trace message to standard error."};
};

// The row's value from the command line, or its default; false, with `error` set, outside its range.
bool Number(const QCommandLineParser& parser, const QCommandLineOption& option, const LimitRow& row, int& into,
            std::string& error) {
    const QString text = parser.value(option);
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value < row.low || value > row.high || text.trimmed() != text || text.startsWith('+')) {
        error = "--" + std::string(row.option) + " takes a number from " + std::to_string(row.low) + " to " +
                std::to_string(row.high) + ", not " + (text.isEmpty() ? "nothing" : "\"" + text.toStdString() + "\"");
        return false;
    }
    into = value;
    return true;
}

bool Limits(const QCommandLineParser& parser, const Options& o, LimitValues& into, std::string& error) {
    for (const LimitRow& row : kLimitsTable) {
        int value = 0;
        if (!Number(parser, o[row.limit], row, value, error)) return false;
        into.Set(row.limit, value);
    }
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
    const Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription("A chat room for the local network, served to web browsers.");
    // Help and version of our own: Qt's would also offer its toolkit's options, which do not apply.
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version("version", "Show the version.");
    parser.addOptions({o[Limit::Port], o.address, o.headless, o[Limit::History], o[Limit::MaxPerAddress],
                       o[Limit::PostRate], o[Limit::PostBurst], o[Limit::RegistrationsPerMinute], o.stateDir,
                       o[Limit::KeepDays], o[Limit::KeepMb], o.trustedProxy, o.trace, help, version});
    for (const LimitRow& row : kLimitsTable)
        if (row.hidden) parser.addOption(o[row.limit]);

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
    if (!Limits(parser, o, options.limits, error) ||
        !TrustedProxyList(parser, o.trustedProxy, options.trustedProxies, error))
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
