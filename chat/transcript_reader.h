// Reading the transcript of DIR/room.sqlite3 while a server may be writing it: a read-only
// connection of its own, in one read transaction, so the lines are those of one moment and the
// server's commits go on meanwhile (WAL lets readers and the writer pass each other). Nothing is
// copied, migrated, locked for writing or created but SQLite's own shared-memory files beside a
// file in WAL mode. A file of the first schema, whose lines kept only their bytes, is read too:
// the parts of each line are taken back from the bytes the room wrote.
#pragma once

#include "chat/transcript_store.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct LineRange {
    std::optional<int64_t> sinceUtcMs;  // the first moment in, when given
    std::optional<int64_t> untilUtcMs;  // the first moment out, when given
};

// How long the reader waits for the writer's lock, which only a file being set up or recovered
// holds against readers.
inline constexpr int kReaderBusyTimeoutMs = 2000;

// Calls `each` with every line of the transcript in DIR posted within `range`, in the order they
// were added, each with its action (and with its addressee and text when it is a post). `each`
// returns false to stop. How many lines `each` took; a failure names the file and the reason.
Result<int64_t> ReadTranscript(const std::string& dir, const LineRange& range,
                               const std::function<bool(const StoredLine&)>& each);

// The parts of a line as the room wrote it, "<br></a>(TIME) NAME ACTION ADDRESSEE : TEXT<br>",
// with the entities unescaped; `line.poster` names who wrote it. A line that is not of that form
// keeps its text alone, without the markup.
void TakePartsFromBytes(StoredLine& line);
