// The programs the server starts (the browser at start, detached; the editor of the help button,
// owned) begin with the signal state a shell would give them, though the server that starts them
// blocks its stop signals and ignores SIGPIPE and SIGXFSZ. Each stand-in program writes down its
// own /proc status.
#include "server/detached_start.h"
#include "server/form1.h"
#include "server/process_signals.h"

#include "eventually.h"
#include "signal_state.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// The server's signal state in this test's thread, undone when the test ends.
class ServerSignalState {
public:
    ServerSignalState() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        for (size_t i = 0; i < std::size(kChanged); ++i) ::sigaction(kChanged[i], nullptr, &actions_[i]);
        TakeOverProcessSignals();
    }
    ~ServerSignalState() {
        for (size_t i = 0; i < std::size(kChanged); ++i) ::sigaction(kChanged[i], &actions_[i], nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    static constexpr int kChanged[] = {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ};
    sigset_t mask_{};
    struct sigaction actions_[std::size(kChanged)] {};
};

TEST(ProcessSignals, TheProgramsTheServerStartsGetTheDefaultsBack) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string program = folder.filePath("program").toStdString();
    const std::string record = folder.filePath("status").toStdString();
    // Read by the shell's builtins alone: a command it started would find the shell in the middle
    // of a fork, with every signal blocked for the while.
    std::ofstream(program) << "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done </proc/$$/status >\"$0.part\"\n"
                              "mv \"$0.part\" \"" << record << "\"\n";
    fs::permissions(program, fs::perms::owner_all);

    ServerOptions options;
    options.port = 0;
    options.startBrowser = false;
    options.programFolder = folder.path().toStdString();
    options.editorPath = program;
    Form1 form(options);
    const struct {
        const char* name;
        std::function<void()> start;
    } rows[] = {
        {"the browser", [&] { ASSERT_TRUE(StartDetached(program, {"http://127.0.0.1/"})); }},
        {"the editor", [&] { form.Command1_Click(); }},
    };
    const ServerSignalState server;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(record);
        row.start();
        ASSERT_TRUE(Eventually([&] { return fs::exists(record); }));
        ExpectSignalsAtTheirDefaults(record);
    }
    // The editor is the form's until its end is seen.
    EXPECT_TRUE(Eventually([&] { return !form.findChild<QProcess*>(); }));
}

TEST(ProcessSignals, ADetachedStartThatFailsSaysWhy) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string notAProgram = folder.filePath("readme.txt").toStdString();
    std::ofstream(notAProgram) << "not a program\n";
    const struct {
        std::string program;
        std::string reason;
    } rows[] = {
        {folder.filePath("missing").toStdString(), "No such file or directory"},
        {notAProgram, "Permission denied"},
    };
    for (const auto& row : rows) {
        const Result<void> started = StartDetached(row.program, {});
        ASSERT_FALSE(started) << row.program;
        EXPECT_EQ(started.Error(), "cannot start " + row.program + ": " + row.reason);
    }
}

}  // namespace
