// The limits table against what is made from it and what is written about it: the command line
// takes each row's range and refuses past it, --help shows each row that is not hidden,
// README.md and the manual page give each row's option, default and range, and the table's index
// names every file that sets a named limit.
#include "server/command_line.h"
#include "base/limits_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// The option as typed on the command line. The same text is the parser's argument and the needle
// looked for in the help, the README and the manual page.
std::string Option(const LimitRow& row) { return "--" + std::string(row.option); }
// Only the exact unit "ms" gives MS; a row of another unit, or of none, shows N.
std::string ValueName(const LimitRow& row) { return row.unit == "ms" ? "MS" : "N"; }
// Both ends belong to the range: low 1 and high 50 read "1 to 50", the wording the help, the
// README and the manual page all have to use.
std::string Range(const LimitRow& row) { return std::to_string(row.low) + " to " + std::to_string(row.high); }

// Reads from the source folder, whatever the working directory is. A file that cannot be opened
// gives an empty string and no error, so callers must assert that they found something in it.
std::string ReadSourceFile(const std::string& path) {
    std::ifstream file(std::string(FRAMECHAT_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The text from the line that is `heading` to the next heading of its level.
std::string Section(const std::string& text, const std::string& heading) {
    // The line breaks on both sides make the heading match as a whole line, not as words within a
    // sentence.
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    // Starting one past the line break skips the section's own heading. A "### " heading does not
    // match, so subsections stay inside.
    const size_t end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Makes wrapped and indented text searchable as one line: each run of spaces and line breaks
// becomes one space, and a leading run is dropped. A trailing run still leaves one space, so "
// a\n  b\n" becomes "a b ".
std::string CollapseSpace(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// Roff writes a literal hyphen as a backslash and a hyphen. Dropping just the backslash turns
// "\-\-name" into "--name", so the page can be searched with the same text as the help.
std::string WithoutRoffHyphens(std::string text) {
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    return text;
}

// Splits a Markdown table row and trims the spaces around each cell: "| a | b |" gives "", "a",
// "b". Nothing is added after the closing bar, because getline finds no more text there.
std::vector<std::string> Cells(const std::string& tableLine) {
    std::vector<std::string> cells;
    std::istringstream in(tableLine);
    for (std::string cell; std::getline(in, cell, '|');) {
        const size_t first = cell.find_first_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    return cells;  // the first is what comes before the opening bar
}

// Gives one option at a time, so a row is judged by its own limit alone. Both ends of the range
// must be taken, and the nearest value outside each end refused.
TEST(LimitsTable, EveryRowTakesItsDefaultAndItsRangeAndRefusesPastIt) {
    for (const LimitRow& row : kLimitsTable) {
        SCOPED_TRACE(Option(row));
        const Result<CommandLine> absent = ParseCommandLine({});
        ASSERT_TRUE(absent) << absent.Error();
        EXPECT_EQ(absent->limits[row.limit], row.defaultValue);
        for (int value : {row.low, row.high}) {
            const Result<CommandLine> given = ParseCommandLine({Option(row), std::to_string(value)});
            ASSERT_TRUE(given) << given.Error();
            EXPECT_EQ(given->limits[row.limit], value);
        }
        // For a row whose low is 0 this tries -1, which the parser has to take as the option's
        // value and quote back in its message.
        for (int value : {row.low - 1, row.high + 1}) {
            const Result<CommandLine> refused = ParseCommandLine({Option(row), std::to_string(value)});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.Error(), Option(row) + " takes a number from " + std::to_string(row.low) + " to " +
                                 std::to_string(row.high) + ", not \"" + std::to_string(value) + "\"");
        }
    }
}

TEST(LimitsTable, HelpShowsEveryRowButTheHiddenWithItsDefaultAndRange) {
    const Result<CommandLine> options = ParseCommandLine({"--help"});
    ASSERT_TRUE(options) << options.Error();
    // The help may wrap a row anywhere between words, so it is compared with its spacing
    // collapsed.
    const std::string help = CollapseSpace(options->helpText);
    for (const LimitRow& row : kLimitsTable) {
        SCOPED_TRACE(Option(row));
        if (row.hidden) {
            EXPECT_EQ(help.find(Option(row)), std::string::npos);
            continue;
        }
        // Built up without the closing bracket, because a row may add what zero means. A default
        // of 5 in 1 to 50 ends in "(default 5, from 1 to 50).", or has "; " and the zero text
        // before the bracket.
        std::string line = Option(row) + " <" + ValueName(row) + "> " + std::string(row.help) + " (default " +
                           std::to_string(row.defaultValue) + ", from " + Range(row);
        if (!row.zero.empty()) line += "; " + std::string(row.zero);
        EXPECT_NE(help.find(line + ")."), std::string::npos) << help;
    }
}

TEST(LimitsTable, ReadmeGivesEveryRowAndEachOptionsDefault) {
    const std::string readme = ReadSourceFile("README.md");
    const std::string limits = Section(readme, "## Limits that keep it standing");
    const std::string commandLine = Section(readme, "## Command line");
    ASSERT_FALSE(limits.empty());
    ASSERT_FALSE(commandLine.empty());
    for (const LimitRow& row : kLimitsTable) {
        const std::string named = "`" + Option(row) + " " + ValueName(row) + "`";
        SCOPED_TRACE(named);
        // The row of the README's table.
        const size_t at = limits.find("\n| " + named);
        ASSERT_NE(at, std::string::npos);
        // `at` is the line break before the row, so the row starts one past it and stops before
        // the next line break.
        const std::vector<std::string> cells = Cells(limits.substr(at + 1, limits.find('\n', at + 1) - at - 1));
        // Five cells: the empty one before the opening bar, then option, default, range and unit.
        ASSERT_GE(cells.size(), 5u);
        EXPECT_EQ(cells[1], row.hidden ? named + " (hidden)" : named);
        EXPECT_EQ(cells[2], std::to_string(row.defaultValue));
        EXPECT_EQ(cells[3], Range(row));
        EXPECT_EQ(cells[4], row.unit);
        // A hidden row still needs its line in the table, marked as hidden, but no paragraph in
        // the command line's list.
        if (row.hidden) continue;
        // The option's own paragraph in the command line's list.
        const size_t item = commandLine.find(named);
        ASSERT_NE(item, std::string::npos);
        // The last item has no successor; the count is then so large that substr stops at the
        // section's end.
        const size_t end = commandLine.find("\n- ", item);
        EXPECT_NE(commandLine.substr(item, end - item).find("default " + std::to_string(row.defaultValue)),
                  std::string::npos);
    }
}

TEST(LimitsTable, ManualPageGivesEveryRowButTheHiddenWithItsDefaultAndRange) {
    const std::string page = WithoutRoffHyphens(ReadSourceFile("packaging/framechat.1"));
    const size_t options = page.find("\n.SH OPTIONS\n");
    ASSERT_NE(options, std::string::npos);
    // Everything before OPTIONS counts as synopsis, so an option missing there is not excused by
    // its entry further down.
    const std::string synopsis = page.substr(0, options);
    for (const LimitRow& row : kLimitsTable) {
        SCOPED_TRACE(Option(row));
        if (row.hidden) {
            EXPECT_EQ(page.find(Option(row)), std::string::npos);
            continue;
        }
        EXPECT_NE(synopsis.find(".RB [ " + Option(row) + "\n"), std::string::npos);
        const size_t entry = page.find("\n.TP\n.BI " + Option(row) + " \"", options);
        ASSERT_NE(entry, std::string::npos);
        // One past the entry's start, or the search would find the entry's own .TP again.
        const size_t next = page.find("\n.TP\n", entry + 1);
        const std::string text = CollapseSpace(page.substr(entry, next - entry));
        EXPECT_NE(text.find("default " + std::to_string(row.defaultValue)), std::string::npos) << text;
        EXPECT_NE(text.find(Range(row)), std::string::npos) << text;
    }
}

// The files the index at the top of the table names, as paths from the source folder: an entry
// line starts with its path right after the comment's indent, names after it in the same folder
// follow after commas, and two spaces end them. "name.*" stays a pattern.
std::vector<std::string> IndexedFiles() {
    const std::string header = ReadSourceFile("base/limits_table.h");
    std::istringstream lines(header.substr(0, header.find("#pragma once")));
    std::vector<std::string> files;
    for (std::string line; std::getline(lines, line);) {
        // An entry has its path exactly at column 5. A deeper indent continues the description
        // above it and is skipped.
        if (!line.starts_with("//   ") || line.size() < 6 || line[5] == ' ') continue;
        // Two spaces end the names; without them the rest of the line is taken. "net/a.h, b.h
        // text" gives net/a.h and net/b.h.
        std::istringstream names(line.substr(5, line.find("  ", 5) - 5));
        std::string folder;
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            if (name.find('/') != std::string::npos)
                folder = name.substr(0, name.rfind('/') + 1);
            else
                name = folder + name;
            files.push_back(name);
        }
    }
    return files;
}

// A pattern stands for the extension only: "net/a.*" covers net/a.h and net/a.cpp, but not
// net/a_b.h.
bool IsIndexed(const std::vector<std::string>& indexed, const std::string& path) {
    const std::string stem = path.substr(0, path.rfind('.'));
    return std::any_of(indexed.begin(), indexed.end(),
                       [&](const std::string& entry) { return entry == path || entry == stem + ".*"; });
}

// Whether a constant's name says it bounds something: one of its words is Max, Min, Most,
// Longest or Limit (kMaxUsers, kSweepIntervalMin, kInputLimit; not kMinute).
bool NamesALimit(const std::string& name) {
    // Splits at capitals and digits, so kWalSizeLimitBytes is Wal, Size, Limit, Bytes. Whole words
    // are compared, which keeps Maxima and Minute from counting as Max and Min.
    static const std::regex word("[A-Z][a-z]*|[0-9]+");
    const std::string words = name.substr(1);
    for (auto it = std::sregex_iterator(words.begin(), words.end(), word); it != std::sregex_iterator(); ++it) {
        const std::string w = it->str();
        if (w == "Max" || w == "Min" || w == "Most" || w == "Longest" || w == "Limit") return true;
    }
    return false;
}

TEST(LimitsTable, NamingALimitFollowsItsWords) {
    for (const char* name : {"kMaxUsers", "kSweepIntervalMin", "kMostSlowSeconds", "kLongestName", "kInputLimit",
                             "kWalSizeLimitBytes"})
        EXPECT_TRUE(NamesALimit(name)) << name;
    for (const char* name : {"kMinute", "kMaxima", "kLimited", "kChunkSize", "kPerSecond"})
        EXPECT_FALSE(NamesALimit(name)) << name;
}

TEST(LimitsTable, ItsIndexNamesEveryFileThatSetsANamedLimit) {
    namespace fs = std::filesystem;
    const std::vector<std::string> indexed = IndexedFiles();
    // An unreadable header gives an empty index, and the loop over its entries would then pass
    // without checking anything.
    ASSERT_GT(indexed.size(), 10u) << "the index could not be read";
    for (const std::string& entry : indexed) {
        const std::string stem = entry.ends_with(".*") ? entry.substr(0, entry.size() - 2) : entry;
        // A pattern is held to exist by its header, so "name.*" needs a name.h.
        const bool exists = entry.ends_with(".*") ? fs::exists(std::string(FRAMECHAT_SOURCE_DIR) + "/" + stem + ".h")
                                                  : fs::exists(std::string(FRAMECHAT_SOURCE_DIR) + "/" + entry);
        EXPECT_TRUE(exists) << "the index names " << entry << ", which is not there";
    }
    // Matches a constexpr name followed by = or {, also across line breaks. Barring brackets,
    // braces, = and ; before the name keeps the match within one declaration and leaves out
    // constexpr functions.
    static const std::regex constant(R"(constexpr\b[^;=(){}]*?\b(k[A-Z][A-Za-z0-9]*)\s*[={])");
    size_t files = 0;
    for (const char* folder : {"base", "text", "net", "http", "server", "ui", "chat", "app"}) {
        for (const auto& item : fs::recursive_directory_iterator(std::string(FRAMECHAT_SOURCE_DIR) + "/" + folder)) {
            const std::string ext = item.path().extension().string();
            if (!item.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            // Relative and with forward slashes, the form the index uses; otherwise no path would
            // compare equal.
            const std::string path = fs::relative(item.path(), FRAMECHAT_SOURCE_DIR).generic_string();
            if (path == "base/limits_table.h") continue;  // the table and what sits below it
            ++files;
            const std::string text = ReadSourceFile(path);
            for (auto it = std::sregex_iterator(text.begin(), text.end(), constant); it != std::sregex_iterator(); ++it) {
                const std::string name = (*it)[1].str();
                // The failure does not stop the test, so one run lists each constant whose file
                // the index lacks.
                if (NamesALimit(name) && !IsIndexed(indexed, path))
                    ADD_FAILURE() << path << " sets " << name << ", a named limit; name the file in the index at the top of "
                                  << "base/limits_table.h";
            }
        }
    }
    // A scan that met hardly any files would report no missing entries, so the count has to show
    // that it really ran.
    EXPECT_GT(files, 50u) << "the sources were not found";
}

}  // namespace
