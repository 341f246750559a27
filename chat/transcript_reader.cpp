// The transcript's reader. Every statement is constant SQL with bound values. The file's schema
// is checked before anything is read: a file of a later framechat is refused, as the store
// refuses it, and the parts of the lines are read from their columns where the file has them.
#include "chat/transcript_reader.h"

#include "text/html.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::string Reason(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Statement Prepared(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
}

// The one integer a query of this file gives, or nullopt when it does not run.
std::optional<int64_t> QueryNumber(sqlite3* db, const char* sql) {
    const Statement statement = Prepared(db, sql);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

std::string Column(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), size_t(size)) : std::string();
}

std::optional<std::string> MaybeColumn(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return Column(statement, column);
}

// Undoes HtmlEscape: its five entities, and nothing else.
std::string Unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(at).starts_with(entity)) {
                    out += c;
                    at += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

std::string_view WithoutEnd(std::string_view text, std::string_view end) {
    if (text.ends_with(end)) text.remove_suffix(end.size());
    return text;
}

// The SELECT for the file's columns: the parts where the file keeps them, NULL where it does not.
// Only the bounds given are asked for: the whole transcript is read in the order of its rows,
// while a range is found through the time index and sorted, which costs the range, not the file.
// A private line is its two parties' alone: it is never read out.
std::string SelectLines(bool hasParts, bool hasParties, const LineRange& range) {
    const std::string parts = hasParts ? "action, addressee, text" : "NULL, NULL, NULL";
    std::string where;
    if (hasParties) where += " AND private_to IS NULL";
    if (range.sinceUtcMs) where += " AND time_utc_ms >= ?1";
    if (range.untilUtcMs) where += " AND time_utc_ms < ?2";
    if (!where.empty()) where.replace(0, 4, " WHERE");
    return "SELECT time_utc_ms, poster, slot, address, bytes, id, " + parts + " FROM lines" + where + " ORDER BY id";
}

}  // namespace

void TakePartsFromBytes(StoredLine& line) {
    std::string_view rest = line.bytes;
    while (rest.ends_with("\r\n")) rest.remove_suffix(2);
    rest = WithoutEnd(rest, "<br>");
    const std::string name = HtmlEscape(line.poster) + " ";
    const size_t time = rest.starts_with("<br></a>(") ? rest.find(") ") : std::string_view::npos;
    if (time == std::string_view::npos || rest.substr(time + 2, name.size()) != name) {
        line.action = "";
        line.addressee = "";
        line.text = StripHtml(rest);
        return;
    }
    rest.remove_prefix(time + 2 + name.size());
    const size_t said = rest.find(" : ");
    if (said == std::string_view::npos) {
        line.action = Unescape(rest);  // the room's own line, "leaves the room"
        line.addressee.reset();
        line.text.reset();
        return;
    }
    // The action is a word; the addressee is a name, which may hold blanks.
    const std::string_view head = rest.substr(0, said);
    const size_t blank = head.find(' ');
    line.action = Unescape(head.substr(0, blank));
    line.addressee = blank == std::string_view::npos ? std::string() : Unescape(head.substr(blank + 1));
    line.text = Unescape(rest.substr(said + 3));
}

Result<int64_t> ReadTranscript(const std::string& dir, const LineRange& range,
                               const std::function<bool(const StoredLine&)>& each) {
    const std::string path = (std::filesystem::path(dir) / TranscriptStore::kFileName).string();
    const auto cannotRead = [&path](const std::string& reason) {
        return Failure{"cannot read " + path + ": " + reason};
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return cannotRead(ec ? ec.message() : "there is no such file; --state-dir names the folder that holds it");
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const Db db(opened);
    if (rc != SQLITE_OK) return cannotRead(Reason(db.get()));
    sqlite3_busy_timeout(db.get(), kReaderBusyTimeoutMs);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

    // One snapshot for the schema check and every line.
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return cannotRead(Reason(db.get()));
    const std::optional<int64_t> version = QueryNumber(db.get(), "PRAGMA user_version");
    if (!version) return cannotRead(Reason(db.get()));
    if (*version > TranscriptStore::kSchemaVersion)
        return cannotRead("it was written by a later framechat (schema " + std::to_string(*version) +
                          ", this one knows up to " + std::to_string(TranscriptStore::kSchemaVersion) + ")");
    const std::optional<int64_t> tables =
        QueryNumber(db.get(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'lines'");
    if (!tables) return cannotRead(Reason(db.get()));
    if (*version < 1 || *tables != 1) return cannotRead("it holds no room's transcript");
    const std::optional<int64_t> parts = QueryNumber(
        db.get(), "SELECT count(*) FROM pragma_table_info('lines') WHERE name IN ('action', 'addressee', 'text')");
    if (!parts) return cannotRead(Reason(db.get()));
    const std::optional<int64_t> parties =
        QueryNumber(db.get(), "SELECT count(*) FROM pragma_table_info('lines') WHERE name = 'private_to'");
    if (!parties) return cannotRead(Reason(db.get()));

    const Statement select = Prepared(db.get(), SelectLines(*parts == 3, *parties == 1, range).c_str());
    if (!select) return cannotRead(Reason(db.get()));
    if (range.sinceUtcMs) sqlite3_bind_int64(select.get(), 1, *range.sinceUtcMs);
    if (range.untilUtcMs) sqlite3_bind_int64(select.get(), 2, *range.untilUtcMs);
    int64_t taken = 0;
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        StoredLine line{sqlite3_column_int64(select.get(), 0),
                        Column(select.get(), 1),
                        sqlite3_column_int(select.get(), 2),
                        Column(select.get(), 3),
                        Column(select.get(), 4),
                        sqlite3_column_int64(select.get(), 5),
                        MaybeColumn(select.get(), 6),
                        MaybeColumn(select.get(), 7),
                        MaybeColumn(select.get(), 8)};
        if (!line.action) TakePartsFromBytes(line);
        if (!each(line)) return taken;
        ++taken;
    }
    if (step != SQLITE_DONE) return cannotRead(Reason(db.get()));
    return taken;
}
