// Search benchmark: what the transcript's search index costs and gives on a large transcript. It
// fills a store with LINES chat lines (default 4 million) without indexing them, as a file of an
// older build would be, and times the index being built when the store is next opened; then it
// runs each kind of search ROUNDS times as the search page does (SearchQuery, then a page of 51
// results, newest first) and prints the median, the 99th percentile and the largest time of each;
// then it times Commit of one line with its words against the same without them.
//
// The lines are made of words drawn from a vocabulary of about 20,000 by a Zipf-like rule (the
// first words are the commonest, as in speech), some with accents and some in Cyrillic, Greek or
// Japanese, 6 to 14 a line, so a common word is in most lines and a rare one in a few hundred.
// Limits: one process, one connection, on the file system of the folder given (default: a new
// folder in TMPDIR, removed at the end); the file is cached. Figures are wall-clock times on a
// machine that may be shared.
//
// Usage: search_bench [--dir FOLDER] [--lines N] [--rounds N]

#include "bench_options.h"
#include "chat/search_query.h"
#include "chat/transcript_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::unique_ptr<TranscriptStore> OpenOrFail(const fs::path& dir) {
    Result<std::unique_ptr<TranscriptStore>> store = TranscriptStore::Open(dir.string());
    if (!store) Fail(store.Error());
    return std::move(*store);
}

void CommitOrFail(TranscriptStore& store) {
    if (const Result<void> committed = store.Commit(); !committed) Fail(committed.Error());
}

// The vocabulary: syllables made into words, and a few in other scripts and with accents.
std::vector<std::string> Vocabulary() {
    static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "tu", "ra", "si", "po", "de", "fa", "gu", "ho",
                                       "ji", "be", "cu", "va", "zo", "ri", "la", "mo", "te", "no", "sa", "pi"};
    std::vector<std::string> words = {"the", "and", "to", "meeting", "café", "noël", "привет", "καλημέρα", "東京タワー"};
    std::set<std::string> taken(words.begin(), words.end());
    std::mt19937 random(7);
    while (words.size() < 20000) {
        std::string word;
        const int syllables = 2 + int(random() % 4);
        for (int s = 0; s < syllables; ++s) word += kSyllables[random() % std::size(kSyllables)];
        if (random() % 40 == 0) word += "é";
        if (taken.insert(word).second) words.push_back(word);
    }
    return words;
}

class Lines {
public:
    Lines() : words_(Vocabulary()), random_(11) {
        // Zipf with s = 1: the word of rank r is drawn with weight 1 / r.
        double total = 0;
        for (size_t r = 1; r <= words_.size(); ++r) cumulative_.push_back(total += 1.0 / double(r));
    }
    const std::vector<std::string>& Words() const { return words_; }
    StoredLine Next(int64_t serial) {
        std::string text;
        const int count = 6 + int(random_() % 9);
        for (int i = 0; i < count; ++i) {
            const double at = std::uniform_real_distribution<double>(0, cumulative_.back())(random_);
            const size_t rank = size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), at) - cumulative_.begin());
            if (!text.empty()) text += ' ';
            text += words_[std::min(rank, words_.size() - 1)];
        }
        StoredLine line;
        line.timeUtcMs = 1'700'000'000'000 + serial * 10;
        line.poster = kPosters[serial % std::size(kPosters)];
        line.slot = 3;
        line.address = "192.168.1.20";
        line.bytes = "<br></a>(12:34:56) " + line.poster + " says all : " + text + "<br>\r\n\r\n";
        line.action = "says";
        line.addressee = "all";
        line.text = text;
        return line;
    }

private:
    static constexpr const char* kPosters[] = {"Ann", "Bob", "Zo\xc3\xab Ray", "Amélie", "Cy"};
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
    std::mt19937 random_;
};

struct Spread {
    double median = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99), samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
    std::string dirName;
    int64_t lineCount = 4'000'000;
    int rounds = 200;
    bench::ParseOptions(argc, argv,
                        {{"--dir", bench::Text(dirName)},
                         {"--lines", bench::Number<int64_t>(lineCount, 1, int64_t(1) << 40)},
                         {"--rounds", bench::Number(rounds, 1, INT32_MAX)}},
                        "usage: search_bench [--dir FOLDER] [--lines N] [--rounds N]\n");
    bool ownDir = false;
    fs::path dir = dirName;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "search_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "search_bench: cannot make a temporary folder: %s\n", std::strerror(errno));
            return 1;
        }
        dir = pattern;
        ownDir = true;
    }
    int status = 0;
    try {
        Lines lines;
        {
            auto store = OpenOrFail(dir);
            store->IndexWords(false);
            const Clock::time_point start = Clock::now();
            constexpr int kBatch = 100'000;
            for (int64_t serial = 0; serial < lineCount;) {
                for (int i = 0; i < kBatch && serial < lineCount; ++i) store->AddLine(lines.Next(serial++));
                CommitOrFail(*store);
            }
            std::printf("filled %lld lines without their words in %.1f s\n", static_cast<long long>(lineCount),
                        Millis(Clock::now() - start) / 1000);
        }
        const uint64_t unindexed = fs::file_size(dir / TranscriptStore::kFileName);
        auto store = OpenOrFail(dir);
        std::printf("opening it indexed %lld lines in %.1f s; the file grew from %.0f MB to %.0f MB\n",
                    static_cast<long long>(store->IndexedAtOpen()), double(store->IndexingTime().count()) / 1000,
                    double(unindexed) / 1e6, double(fs::file_size(dir / TranscriptStore::kFileName)) / 1e6);

        const std::vector<std::string>& words = lines.Words();
        const std::vector<std::pair<std::string, std::string>> searches = {
            {"the commonest word", words[0]},
            {"a common word", words[9]},
            {"a word of rank 100", words[100]},
            {"a word of rank 5,000", words[5000]},
            {"a word of rank 19,000", words[19000]},
            {"two common words", words[0] + " " + words[1]},
            {"a common and a rare word", words[0] + " " + words[15000]},
            {"a phrase of two common words", "\"" + words[0] + " " + words[1] + "\""},
            {"accents away: cafe", "cafe"},
            {"Greek without accents", "καλημερα"},
            {"Japanese inside a run", "東京"},
            {"a phrase never said, of common words", "\"" + words[1] + " " + words[1] + " " + words[1] + " " + words[1] + "\""},
            {"two common words, never together", words[2] + " " + "\"" + words[2] + " " + words[2] + " " + words[2] + "\""},
            {"a word never said", "zzyzx"},
        };
        std::printf("\n%-34s %10s %10s %10s %10s\n", "search (51 results at most)", "found", "median ms", "p99 ms",
                    "max ms");
        for (const auto& [what, text] : searches) {
            const std::string query = SearchQuery(text);
            std::vector<double> samples;
            size_t found = 0;
            bool cutShort = false;
            for (int r = 0; r < rounds; ++r) {
                const Clock::time_point start = Clock::now();
                const Result<FoundLines> results = store->Search(query, INT64_MAX, 51, "");
                samples.push_back(Millis(Clock::now() - start));
                if (!results) Fail(results.Error());
                found = results->lines.size();
                cutShort = cutShort || results->cutShort;
            }
            const Spread spread = SpreadOf(samples);
            std::printf("%-34s %10zu %10.2f %10.2f %10.2f%s\n", what.c_str(), found, spread.median, spread.p99, spread.max,
                        cutShort ? "  (stopped at its time)" : "");
        }
        // A search that goes on below the newest results: the next page of the commonest word,
        // from the middle of the transcript.
        {
            const std::string query = SearchQuery(words[0]);
            std::vector<double> samples;
            for (int r = 0; r < rounds; ++r) {
                const Clock::time_point start = Clock::now();
                if (const auto results = store->Search(query, lineCount / 2, 51, ""); !results) Fail(results.Error());
                samples.push_back(Millis(Clock::now() - start));
            }
            const Spread spread = SpreadOf(samples);
            std::printf("%-34s %10s %10.2f %10.2f %10.2f\n", "the commonest, from the middle", "51", spread.median,
                        spread.p99, spread.max);
        }

        std::printf("\n%-34s %10s %10s %10s\n", "commit of 1 line, large file", "median us", "p99 us", "max us");
        for (const bool indexed : {false, true, false, true}) {
            store->IndexWords(indexed);
            std::vector<double> samples;
            for (int c = 0; c < 1000; ++c) {
                store->AddLine(lines.Next(lineCount + c));
                const Clock::time_point start = Clock::now();
                CommitOrFail(*store);
                samples.push_back(Millis(Clock::now() - start) * 1000);
            }
            const Spread spread = SpreadOf(samples);
            std::printf("%-34s %10.1f %10.1f %10.1f\n", indexed ? "with its words" : "without its words", spread.median,
                        spread.p99, spread.max);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "search_bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ec;
    if (ownDir) fs::remove_all(dir, ec);
    return status;
}
