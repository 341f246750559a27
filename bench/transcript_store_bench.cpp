// Transcript store benchmark: what the room's event loop pays for the store. It times Commit of
// 1, 10 and 100 lines of 200 bytes on a new file; then fills a transcript of about SIZE_MB with
// large transactions and times opening it and reading the newest 100 lines, both with the file
// out of the page cache (dropped for this file alone with posix_fadvise) and with it cached; and
// times PruneStep of 500 rows on it, and Commit of one line on it.
//
// Limits: one process, one connection, on the file system of the folder it is given (default: a
// new folder in TMPDIR); the stores it makes there are deleted at the end. A cold read needs the file's pages written
// back first, so it syncs the file before dropping them. Figures are wall-clock times on a
// machine that may be shared: medians and 99th percentiles of many runs, not one.
//
// Usage: transcript_store_bench [--dir FOLDER] [--size-mb N] [--commits N]

#include "bench_options.h"
#include "chat/transcript_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLineBytes = 200;
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int64_t kStepMs = 10;  // between two lines' times

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
    double median = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99), samples.back()};
}

// Ends the run; main removes what it made before it exits.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::unique_ptr<TranscriptStore> OpenOrFail(const fs::path& dir) {
    Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir.string());
    if (!store) Fail(store.Error());
    return std::move(*store);
}

void CommitOrFail(TranscriptStore& store) {
    if (const Result<void> committed = store.Commit(); !committed) Fail(committed.Error());
}

// A chat line as the room writes it, padded to kLineBytes.
StoredLine Line(int64_t serial) {
    std::string bytes = "<br></a>(12:34) Zo\xc3\xab Ray says to everyone : line " + std::to_string(serial) + " ";
    bytes.resize(kLineBytes - 6, 'x');
    bytes += "<br>\r\n";
    return {kStartMs + serial * kStepMs, "Zo\xc3\xab Ray", 17, "192.168.1.20", std::move(bytes), 0, "says", "everyone",
            "line " + std::to_string(serial)};
}

// The database file alone: each commit's checkpoint has moved the WAL's pages into it.
uint64_t StoreBytes(const fs::path& dir) {
    std::error_code ec;
    const uint64_t size = fs::file_size(dir / TranscriptStore::kFileName, ec);
    return ec ? 0 : size;
}

// Writes the file back and drops its pages from the page cache, so the next read is from disk.
void DropFromCache(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) Fail("cannot open " + file.string() + ": " + std::strerror(errno));
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

void PrintRow(const char* what, const Spread& s, const char* note = "") {
    std::printf("%-44s %10.1f %10.1f %10.1f  %s\n", what, s.median, s.p99, s.max, note);
}

int64_t serial = 0;     // of the next line
int64_t largeFirst = 0;  // the serial of the large file's first line

void CommitCosts(const fs::path& dir, int commits) {
    auto store = OpenOrFail(dir);
    for (int lines : {1, 10, 100}) {
        std::vector<double> samples;
        for (int c = 0; c < commits; ++c) {
            for (int i = 0; i < lines; ++i) store->AddLine(Line(serial++));
            const Clock::time_point start = Clock::now();
            CommitOrFail(*store);
            samples.push_back(Micros(Clock::now() - start));
        }
        const std::string what = "Commit of " + std::to_string(lines) + " line(s), new file";
        PrintRow(what.c_str(), SpreadOf(samples), (std::to_string(commits) + " commits").c_str());
    }
}

void Fill(const fs::path& dir, uint64_t targetBytes) {
    auto store = OpenOrFail(dir);
    constexpr int kBatch = 100'000;  // lines a transaction: about 20 MB
    const Clock::time_point start = Clock::now();
    const int64_t first = largeFirst = serial;
    while (StoreBytes(dir) < targetBytes) {
        for (int i = 0; i < kBatch; ++i) store->AddLine(Line(serial++));
        CommitOrFail(*store);
    }
    store.reset();  // the close checkpoints the WAL into the file
    const double seconds = Micros(Clock::now() - start) / 1e6;
    std::printf("filled %.0f MB, %lld lines, in %.1f s (%.0f lines/s)\n", double(StoreBytes(dir)) / 1e6,
                static_cast<long long>(serial - first), seconds, double(serial - first) / seconds);
}

void OpenAndRead(const fs::path& dir, int rounds) {
    for (bool cold : {true, false}) {
        std::vector<double> opens, reads;
        for (int r = 0; r < rounds; ++r) {
            if (cold) DropFromCache(dir / TranscriptStore::kFileName);
            const Clock::time_point start = Clock::now();
            auto store = OpenOrFail(dir);
            const Clock::time_point opened = Clock::now();
            const Result<std::vector<StoredLine>> lines = store->RecentLines(100);
            const Clock::time_point read = Clock::now();
            if (!lines) Fail(lines.Error());
            if (lines->size() != 100 || lines->back() != Line(serial - 1)) Fail("RecentLines(100) gave the wrong lines");
            opens.push_back(Micros(opened - start));
            reads.push_back(Micros(read - opened));
        }
        const std::string note = std::to_string(rounds) + (cold ? " rounds, file out of the page cache" : " rounds, cached");
        PrintRow(cold ? "Open, large file, cold" : "Open, large file, warm", SpreadOf(opens), note.c_str());
        PrintRow(cold ? "RecentLines(100), cold" : "RecentLines(100), warm", SpreadOf(reads), note.c_str());
    }
}

void PruneAndCommitOnLargeFile(const fs::path& dir, int steps) {
    auto store = OpenOrFail(dir);
    const int64_t cutoff = Line(largeFirst + (serial - largeFirst) / 2).timeUtcMs;  // the older half may go
    std::vector<double> prunes;
    for (int s = 0; s < steps; ++s) {
        const Clock::time_point start = Clock::now();
        const Result<int> removed = store->PruneStep(cutoff, 500);
        prunes.push_back(Micros(Clock::now() - start));
        if (!removed) Fail(removed.Error());
        if (*removed != 500) Fail("PruneStep removed " + std::to_string(*removed));
    }
    PrintRow("PruneStep(500), large file", SpreadOf(prunes), (std::to_string(steps) + " steps").c_str());

    std::vector<double> none;
    for (int s = 0; s < 100; ++s) {
        const Clock::time_point start = Clock::now();
        if (const Result<int> older = store->PruneStep(kStartMs, 500); !older || *older != 0)
            Fail("PruneStep found lines older than the first");
        none.push_back(Micros(Clock::now() - start));
    }
    PrintRow("PruneStep(500) with nothing older", SpreadOf(none), "100 steps");

    std::vector<double> commits;
    for (int c = 0; c < 1000; ++c) {
        store->AddLine(Line(serial++));
        const Clock::time_point start = Clock::now();
        CommitOrFail(*store);
        commits.push_back(Micros(Clock::now() - start));
    }
    PrintRow("Commit of 1 line, large file", SpreadOf(commits), "1000 commits");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dirName;
    bool ownDir = false;  // only a folder made here is removed whole
    uint64_t sizeMb = 1024;
    int commits = 1000;
    bench::ParseOptions(argc, argv,
                        {{"--dir", bench::Text(dirName)},
                         {"--size-mb", bench::Number<uint64_t>(sizeMb, 0, uint64_t(1) << 20)},
                         {"--commits", bench::Number(commits, 1, INT32_MAX)}},
                        "usage: transcript_store_bench [--dir FOLDER] [--size-mb N] [--commits N]\n");
    fs::path dir = dirName;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "transcript_store_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "transcript_store_bench: cannot make a temporary folder: %s\n", std::strerror(errno));
            return 1;
        }
        dir = pattern;
        ownDir = true;
    }
    const fs::path small = dir / "small", large = dir / "large";
    for (const fs::path& store : {small, large})
        if (fs::exists(store)) {
            std::fprintf(stderr, "transcript_store_bench: %s is there already\n", store.c_str());
            return 1;
        }
    int status = 0;
    try {
        std::printf("%-44s %10s %10s %10s\n", "microseconds", "median", "p99", "max");
        CommitCosts(small, commits);
        Fill(large, sizeMb << 20);
        OpenAndRead(large, 5);
        PruneAndCommitOnLargeFile(large, 100);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "transcript_store_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(small, ec);
    fs::remove_all(large, ec);
    if (ownDir) fs::remove(dir, ec);
    return status;
}
