/*
 * Turns the program's arguments into a CommandLine, or into a one-line failure that says what was
 * wrong. The numeric options come from the rows of the limits table, which supply their help,
 * defaults and ranges, while the others are spelled out by hand. Qt's parser splits the arguments
 * first; then helpers check each kind of value, and the first one refused ends the parse. An
 * unknown option is answered with the nearest known name. Nothing is started or opened here: the
 * caller acts on the result, including the help and version flags.
 */
#include "server/command_line.h"

#include "http/client_address.h"
#include "http/room_hosts.h"
#include "text/iso_time.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// --help's line for a row: its sentence, then its default and its range.
QString HelpFor(const LimitRow& row) {
    if (row.hidden) return {};
    // The closing bracket is left for the last line, so that the note on zero can join in. A
    // default of 5 in a range from 0 to 100 reads "(default 5, from 0 to 100; note).", or without
    // the note when the row has none.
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

// The option definitions, built once per parse. The parser is given copies and asked for values
// through these same objects, so a name is written in one place only.
struct Options {
    Options() {
        for (const LimitRow& row : kLimitsTable) limits.push_back(OptionFor(row));
        browser.setFlags(QCommandLineOption::HiddenFromHelp);
    }
    // The enumerator is the index, so the table's rows must stand in the order of the Limit
    // enumerators; a row out of place would give another limit's option.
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
    QCommandLineOption hostKeyFile{"host-key-file",
                                   "Keep the host key in FILE, made readable by its owner only (default: "
                                   "DIR/host-key with --state-dir, else a new key at every start).",
                                   "FILE"};
    QCommandLineOption publicUrl{"public-url",
                                 "The address people open behind a reverse proxy, for example "
                                 "https://chat.example.org/, shown on the host's join screen (default: the "
                                 "machine's own addresses).",
                                 "URL"};
    QCommandLineOption browser{"browser", "", "PROGRAM"};
    QCommandLineOption hostName{"host-name",
                                "Answer requests whose Host is this name, besides localhost and this machine's "
                                "own names and addresses (behind a proxy: the name people open); may be given "
                                "more than once.",
                                "NAME"};
    QCommandLineOption trace{"trace", "Write every trace message to standard error."};
    QCommandLineOption pinLoops{"pin-loops",
                                "Keep each connection loop of --loops on a core of its own, of those the server "
                                "may run on (default: the system places them)."};
    QCommandLineOption exportFormat{"export",
                                    "Write the transcript kept in --state-dir DIR to standard output as text, html "
                                    "or jsonl, and exit without serving; it works while a server uses the folder.",
                                    "FORMAT"};
    QCommandLineOption since{"since",
                             "Export only the lines posted from DATE on: an ISO 8601 date or date and time, in UTC "
                             "unless it names an offset, for example 2027-01-02 or 2027-01-02T10:30.",
                             "DATE"};
    QCommandLineOption until{"until", "Export only the lines posted before DATE; a date alone includes its day.",
                             "DATE"};
};

// An address for the join screen: http or https, and no character that would need escaping in a
// link or a QR code's text.
bool IsPublicUrl(const std::string& text) {
    if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
    if (text.size() > 512 || text.find("://") + 3 >= text.size()) return false;
    // Bytes of non-ASCII text fail here whether char is signed or not: they are either negative,
    // so below the space, or above 126.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127 && c != '"' && c != '<' && c != '>'; });
}

// The exact spellings --export accepts; the comparison is case-sensitive. The option's help and
// the failure in ExportOptions name them too and must change with this list.
constexpr std::string_view kExportFormats[] = {"text", "html", "jsonl"};

// The edit distance of `a` and `b`, a swap of two neighbours counting as one edit, as a typist
// makes it.
size_t EditDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b, so
    // the first row and column are plain insertions or deletions. The extra row and column stand
    // for the empty prefix, which also makes empty input work.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // The swap looks two cells back on the diagonal. For "prot" and "port", at i = 3 and j
            // = 3 the pairs "ro" and "or" cross, so d[1][1] + 1 gives 1 where replacements alone
            // would give 2; the final "t" matches and the result is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known option nearest to `unknown`: the one it begins, or the one within a few edits; empty
// when none is near enough to be what was meant.
std::string NearestOption(const std::string& unknown, const QStringList& known) {
    std::string best;
    // One more than the furthest distance accepted, since the test below is strict. Up to 8
    // characters allow 2 edits, 9 allow 3, and so on by thirds, so a long name may hold more
    // slips.
    size_t bestDistance = std::max<size_t>(2, unknown.size() / 3) + 1;
    for (const QString& name : known) {
        const std::string option = name.toStdString();
        // A beginning of at least three characters scores 1 however much is missing: "exp" finds
        // "export", which is 3 edits away. Shorter beginnings fit too many names and are measured
        // like any other text.
        const size_t distance = option.starts_with(unknown) && unknown.size() >= 3 ? 1 : EditDistance(unknown, option);
        // Among equally near names the first one in the list is kept, so the order of the help
        // decides ties.
        if (distance < bestDistance) {
            best = option;
            bestDistance = distance;
        }
    }
    return best;
}

// The argument that brought the unknown option `name`, as it was written up to any "=": "--prot".
std::string AsWritten(const std::string& name, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // What follows a bare "--" is positional to the parser and cannot have brought an unknown
        // option.
        if (arg == "--") break;
        if (!arg.starts_with('-')) continue;
        const std::string written = arg.substr(0, arg.find('='));
        const std::string bare = written.substr(written.find_first_not_of('-'));
        // Qt reads "-prot" as the single letters p, r, o and t, and reports "p" as unknown.
        // Looking for the letter inside a one-dash argument recovers the whole "-prot", from which
        // --port can be suggested. With two dashes the name must match exactly.
        if (bare == name || (!arg.starts_with("--") && bare.find(name) != std::string::npos)) return written;
    }
    // No argument matched, so the name is shown with the dashes that suit its length.
    return (name.size() == 1 ? "-" : "--") + name;
}

// "unknown option --prot (did you mean --port?)"
std::string UnknownOptionError(const QCommandLineParser& parser, const QStringList& known,
                               const std::vector<std::string>& args) {
    // Only the first unknown option is reported. The list must not be empty, which ParserError
    // checks before it calls.
    const std::string name = parser.unknownOptionNames().front().toStdString();
    const std::string written = AsWritten(name, args);
    std::string error = "unknown option " + written;
    const std::string nearest = NearestOption(written.substr(written.find_first_not_of('-')), known);
    if (!nearest.empty()) error += " (did you mean --" + nearest + "?)";
    return error;
}

// The moment a --since or --until DATE names, or nullopt when it is not given; `untilDay`: a date
// alone stands for the end of its day.
Result<std::optional<int64_t>> DateOption(const QCommandLineParser& parser, const QCommandLineOption& option,
                                          bool untilDay) {
    // Not given is a success that holds an empty optional; a Failure is kept for text that does
    // not parse.
    if (!parser.isSet(option)) return std::optional<int64_t>();
    const std::string text = parser.value(option).toStdString();
    const std::optional<IsoTime> time = ParseIsoTime(text);
    if (!time)
        return Failure{"--" + option.names().front().toStdString() +
                       " takes an ISO 8601 date or date and time, for example 2027-01-02 or 2027-01-02T10:30Z, not \"" +
                       text + "\""};
    // The upper bound is exclusive, so a bare date moves on by one day: --until 2027-01-02 becomes
    // midnight at the start of 2027-01-03, and all of the 2nd is included. A date with a time is
    // taken as it is.
    return std::optional<int64_t>(time->utcMs + (untilDay && time->dateOnly ? kMsPerDay : 0));
}

// --export FORMAT, with --since and --until, which mean nothing without it; into `into`, whose
// state folder is already read.
Result<void> ExportOptions(const QCommandLineParser& parser, const Options& o, CommandLine& into) {
    // Without --export a stray --since or --until is refused instead of being silently ignored,
    // and the export fields stay untouched.
    if (!parser.isSet(o.exportFormat)) {
        for (const QCommandLineOption* option : {&o.since, &o.until})
            if (parser.isSet(*option)) return Failure{"--" + option->names().front().toStdString() + " is for --export"};
        return {};
    }
    into.exportFormat = parser.value(o.exportFormat).toStdString();
    if (std::find(std::begin(kExportFormats), std::end(kExportFormats), into.exportFormat) ==
        std::end(kExportFormats))
        return Failure{"--export takes text, html or jsonl, not \"" + into.exportFormat + "\""};
    if (into.stateDir.empty()) return Failure{"--export needs --state-dir DIR, the folder that holds the transcript"};
    Result<std::optional<int64_t>> since = DateOption(parser, o.since, false);
    if (!since) return Failure{since.Error()};
    Result<std::optional<int64_t>> until = DateOption(parser, o.until, true);
    if (!until) return Failure{until.Error()};
    into.sinceUtcMs = *since;
    into.untilUtcMs = *until;
    // The range is half open, so equal bounds would hold no line and are refused too. The same
    // bare date for both passes, because --until has already been moved to the end of its day.
    if (into.sinceUtcMs && into.untilUtcMs && *into.sinceUtcMs >= *into.untilUtcMs)
        return Failure{"--since must come before --until"};
    return {};
}

// The row's value from the command line, or its default; outside its range it fails.
Result<int> Number(const QCommandLineParser& parser, const QCommandLineOption& option, const LimitRow& row) {
    const QString text = parser.value(option);
    // "auto" is accepted for this one row and skips the range check; 0 is the mark that carries it
    // on.
    if (row.limit == Limit::Loops && text == "auto") return 0;  // the cores, counted where the loops start
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt alone would let through spaces around the number and a leading plus, so " 80" and
    // "+80" are refused here. A number too large for an int leaves ok false and gets the same
    // message as one out of range.
    if (!ok || value < row.low || value > row.high || text.trimmed() != text || text.startsWith('+'))
        return Failure{"--" + std::string(row.option) + " takes a number from " + std::to_string(row.low) + " to " +
                       std::to_string(row.high) + ", not " +
                       (text.isEmpty() ? "nothing" : "\"" + text.toStdString() + "\"")};
    return value;
}

// Reads every row, hidden ones included, and stops at the first value refused, so the caller gets
// either a full set or a failure, never a partly filled one.
Result<LimitValues> Limits(const QCommandLineParser& parser, const Options& o) {
    LimitValues values;
    for (const LimitRow& row : kLimitsTable) {
        const Result<int> value = Number(parser, o[row.limit], row);
        if (!value) return Failure{value.Error()};
        values.Set(row.limit, *value);
    }
    return values;
}

Result<std::vector<std::string>> TrustedProxyList(const QCommandLineParser& parser, const QCommandLineOption& option) {
    std::vector<std::string> proxies;
    for (const QString& value : parser.values(option)) {
        const std::string text = value.toStdString();
        const std::optional<std::string> address = CanonicalAddress(text);
        if (!address)
            return Failure{"--trusted-proxy takes an IPv4 or IPv6 address, for example 127.0.0.1 or ::1, not \"" + text +
                           "\""};
        // The canonical form is kept, not the text as typed, so different spellings of one address
        // need not be told apart later.
        proxies.push_back(*address);
    }
    return proxies;
}

// Collects each --host-name in the order given, as typed once it passes the check; one bad name
// fails the whole list, and no option gives an empty list.
Result<std::vector<std::string>> HostNames(const QCommandLineParser& parser, const QCommandLineOption& option) {
    std::vector<std::string> names;
    for (const QString& value : parser.values(option)) {
        const std::string text = value.toStdString();
        if (!RoomHosts::ValidName(text))
            return Failure{"--host-name takes a host name or an address without a port, for example chat.example.org, "
                           "not \"" + text + "\""};
        names.push_back(text);
    }
    return names;
}

// Checks the form only: no name is looked up, so "localhost" fails. The IPv6 structure is the
// larger of the two, so it has room for the result of either call; the parsed bytes are not used.
bool IsAddress(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 || ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// What Qt's parser says is wrong, as one line.
std::string ParserError(const QCommandLineParser& parser, const QStringList& known, const std::vector<std::string>& args) {
    // Unknown options come first because their message can suggest a name; other errors keep Qt's
    // wording, less its final full stop.
    if (!parser.unknownOptionNames().isEmpty()) return UnknownOptionError(parser, known, args);
    std::string error = parser.errorText().toStdString();
    if (!error.empty() && error.back() == '.') error.pop_back();
    return error;
}

}  // namespace

// Expects the arguments without the program's name. Help and version only set flags, and the other
// values are still checked: "--help --port x" fails on the port.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
    const Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription("A chat room for the local network, served to web browsers.");
    // Help and version of our own: Qt's would also offer its toolkit's options, which do not apply.
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version("version", "Show the version.");
    // The order here is the order of the help text. A new row of the limits table must be listed
    // here or be marked hidden: otherwise the parser does not know it, its value reads as empty,
    // and Number fails on every start.
    const QList<QCommandLineOption> shown{o[Limit::Port],
                                          o.address,
                                          o.headless,
                                          o[Limit::History],
                                          o[Limit::MaxPerAddress],
                                          o[Limit::PostRate],
                                          o[Limit::PostBurst],
                                          o[Limit::RegistrationsPerMinute],
                                          o[Limit::AddressPostRate],
                                          o[Limit::AddressPostBurst],
                                          o[Limit::NamesPerAddress],
                                          o.stateDir,
                                          o[Limit::KeepDays],
                                          o[Limit::KeepMb],
                                          o.trustedProxy,
                                          o[Limit::TrustedHops],
                                          o.hostName,
                                          o.hostKeyFile,
                                          o.publicUrl,
                                          o[Limit::BanMinutes],
                                          o[Limit::Loops],
                                          o.pinLoops,
                                          o.trace,
                                          o.exportFormat,
                                          o.since,
                                          o.until,
                                          help,
                                          version};
    parser.addOptions(shown);
    parser.addOption(o.browser);
    // Hidden rows are registered apart from the list above, so they work when given but are never
    // suggested for a mistyped option.
    for (const LimitRow& row : kLimitsTable)
        if (row.hidden) parser.addOption(o[row.limit]);
    // What an unknown option may be a slip for: the options --help shows.
    QStringList known;
    for (const QCommandLineOption& option : shown)
        for (const QString& name : option.names())
            if (name.size() > 1) known << name;

    // The parser skips the first entry as the program's name; without this one the first real
    // argument would be lost.
    QStringList arguments{"framechat"};
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    // parse reports errors to the caller, where Qt's process would print them and end the program
    // itself.
    if (!parser.parse(arguments)) return Failure{ParserError(parser, known, args)};
    if (!parser.positionalArguments().isEmpty())
        return Failure{"unknown argument: " + parser.positionalArguments().front().toStdString()};

    CommandLine options;
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    // The parser names the program from a running application, which does not exist yet.
    options.helpText = parser.helpText().replace("<executable_name>", "framechat").toStdString();
    options.headless = parser.isSet(o.headless);
    options.trace = parser.isSet(o.trace);
    options.pinLoops = parser.isSet(o.pinLoops);
    Result<LimitValues> limits = Limits(parser, o);
    if (!limits) return Failure{limits.Error()};
    options.limits = *limits;
    Result<std::vector<std::string>> proxies = TrustedProxyList(parser, o.trustedProxy);
    if (!proxies) return Failure{proxies.Error()};
    options.trustedProxies = std::move(*proxies);
    Result<std::vector<std::string>> hostNames = HostNames(parser, o.hostName);
    if (!hostNames) return Failure{hostNames.Error()};
    options.hostNames = std::move(*hostNames);
    options.stateDir = parser.value(o.stateDir).toStdString();
    // isSet tells "--state-dir=" from no option at all. Both give an empty value, but an empty
    // folder means that nothing is stored, so an empty value given by hand must not pass for that
    // choice.
    if (parser.isSet(o.stateDir) && options.stateDir.empty()) return Failure{"--state-dir takes a folder"};
    options.hostKeyFile = parser.value(o.hostKeyFile).toStdString();
    if (parser.isSet(o.hostKeyFile) && options.hostKeyFile.empty()) return Failure{"--host-key-file takes a file"};
    options.publicUrl = parser.value(o.publicUrl).toStdString();
    // Checked only when given, because the empty default would fail the test.
    if (parser.isSet(o.publicUrl) && !IsPublicUrl(options.publicUrl))
        return Failure{"--public-url takes an http:// or https:// address, for example https://chat.example.org/, "
                       "not \"" + options.publicUrl + "\""};
    options.browser = parser.value(o.browser).toStdString();
    // Must come after stateDir is filled in, since an export without a folder is refused.
    if (const Result<void> exported = ExportOptions(parser, o, options); !exported) return Failure{exported.Error()};
    if (parser.isSet(o.address)) {
        options.address = parser.value(o.address).toStdString();
        if (!IsAddress(options.address))
            return Failure{"--address takes an IPv4 or IPv6 address, for example 127.0.0.1 or ::1, not \"" +
                           options.address + "\""};
    }
    return options;
}
