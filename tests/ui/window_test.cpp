// The status window as it is drawn and as it behaves: captions, geometry, the button's font and
// the focus order; the two logs, bounded and fed in batches; the help the window shows itself when
// the editor fails. The test saves a picture of the window beside the test program.
#include "server/form1.h"
#include "ui/form1_window.h"

#include "eventually.h"

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

// Port 0 is the usual request for whichever port is free, so that tests do not clash over a fixed
// one. Each test starts from these options; the editor test then sets its own folder and editor.
ServerOptions NoBrowser() {
    ServerOptions options;
    options.port = 0;
    options.startBrowser = false;
    return options;
}

// Every log line also goes to standard output; tens of thousands of them would bury the test's
// own report.
class QuietStdout {
public:
    // The redirection works on the descriptor itself, so it silences the whole process until the
    // destructor puts the saved copy back.
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        // Text still buffered from before must leave now, or it would be flushed into /dev/null
        // later.
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    // Flushing comes first here too: lines buffered during the quiet time have to reach /dev/null
    // before the descriptor is restored, or they would still appear in the report.
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    // An owned duplicate of the original standard output, closed once it has been restored.
    int saved_;
};

// The display text of one row. A row without a valid index reads as an empty string, so a wait may
// poll for a line that has not arrived yet.
std::string Line(const QListView* view, int row) {
    return view->model()->index(row, 0).data().toString().toStdString();
}

TEST(Form1Window, CaptionsAndGeometry) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    EXPECT_EQ(window.windowTitle(), "Form1");
    EXPECT_EQ(window.size(), QSize(278, 179));

    struct Row {
        QWidget* widget;
        QRect geometry;
    };
    // Positions are relative to each widget's parent. Label1[0] spans y 8 to 24, so List1 starts
    // right at its lower edge.
    const Row rows[] = {
        {window.Command1, QRect(235, 151, 31, 25)}, {window.List2, QRect(147, 26, 125, 121)},
        {window.List1, QRect(8, 24, 131, 121)},     {window.Label1[1], QRect(147, 5, 128, 16)},
        {window.Label1[0], QRect(10, 8, 128, 16)},
    };
    for (const Row& row : rows) EXPECT_EQ(row.widget->geometry(), row.geometry) << row.widget->metaObject()->className();

    EXPECT_EQ(window.Command1->text(), "?");
    EXPECT_EQ(window.Label1[0]->text(), "Index | Request Log");
    EXPECT_EQ(window.Label1[1]->text(), "Index | Streaming Clients");
    // QFont reports the family that was asked for, not the one the system substitutes, so these
    // checks hold on a machine without that font.
    const QFont font = window.Command1->font();
    EXPECT_EQ(font.family(), "MS Sans Serif");
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 9.75);
    EXPECT_TRUE(font.bold());
}

TEST(Form1Window, EveryCaptionFitsItsLabel) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    for (const QLabel* label : window.Label1) {
        // Metrics come from the font really in use, so unlike the family name this result depends
        // on the fonts installed.
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
        EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
    }
}

TEST(Form1Window, FocusMovesFromList1ToList2ToTheButton) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    std::vector<QWidget*> order;
    QWidget* w = window.List1;
    // The focus chain is a ring that also holds widgets the Tab key skips, hence the policy
    // filter. The walk ends on returning to List1; the bound of 10 stops it early when far more
    // than the three expected widgets take focus.
    do {
        if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
        w = w->nextInFocusChain();
    } while (w != window.List1 && order.size() < 10);
    EXPECT_EQ(order, (std::vector<QWidget*>{window.List1, window.List2, window.Command1}));
}

TEST(Form1Window, ShowsTheLogLinesWithTheirFullTextAsTooltipAndSavesAPicture) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    form.List1.AddItem("1 - 127.0.0.1 login.html");
    form.List2.AddItem("2 - 127.0.0.1 USER=ann");
    // The lines may reach the models only after AddItem has returned, so both rows are awaited
    // before their text is read.
    ASSERT_TRUE(Eventually([&] { return window.List1->model()->rowCount() == 1 && window.List2->model()->rowCount() == 1; }));
    EXPECT_EQ(Line(window.List1, 0), "1 - 127.0.0.1 login.html");
    EXPECT_EQ(Line(window.List2, 0), "2 - 127.0.0.1 USER=ann");
    EXPECT_EQ(window.List2->model()->index(0, 0).data(Qt::ToolTipRole).toString(), "2 - 127.0.0.1 USER=ann");
    // With uniform sizes the view need not measure every row, which matters for a log of many
    // lines.
    EXPECT_TRUE(window.List1->uniformItemSizes());
    window.show();
    // Saving gives false when the picture cannot be written, so the output folder has to exist.
    EXPECT_TRUE(window.grab().save(QString(FRAMECHAT_TEST_OUTPUT) + "/form1-window.png"));
}

TEST(Form1Window, KeepsAnOverlongLineCut) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    // The prefix adds 14 bytes to three times the limit, and being ASCII throughout, the line has
    // as many characters as bytes. What is kept must be its beginning, at exactly the limit.
    form.List1.AddItem("3 - 127.0.0.1 " + std::string(3 * LogModel::kMaxLineBytes, 'x'));
    ASSERT_TRUE(Eventually([&] { return window.List1->model()->rowCount() == 1; }));
    const std::string kept = Line(window.List1, 0);
    EXPECT_EQ(kept.size(), LogModel::kMaxLineBytes);
    EXPECT_TRUE(kept.starts_with("3 - 127.0.0.1 xxx"));
}

TEST(Form1Window, EachLogKeepsItsNewestLinesInOrder) {
    // Must exceed LogModel::kMaxLines, or no line would be dropped and the first expected number
    // would be negative.
    constexpr int kFed = 50'000;
    Form1 form(NoBrowser());
    Form1Window window(form);
    const struct {
        LogList* log;
        QListView* view;
    } rows[] = {{&form.List1, window.List1}, {&form.List2, window.List2}};
    const auto line = [](int i) { return std::to_string(i) + " - 127.0.0.1 login.html"; };
    {
        // The scope ends before the assertions, so their failures are printed.
        QuietStdout quiet;
        for (const auto& row : rows)
            for (int i = 0; i < kFed; ++i) row.log->AddItem(line(i));
    }
    for (const auto& row : rows) {
        // Waiting for the row count would not do: it is already full after the first kMaxLines
        // lines. The newest line in the last row shows that the feed has been taken in.
        ASSERT_TRUE(Eventually([&] { return Line(row.view, LogModel::kMaxLines - 1) == line(kFed - 1); }));
        ASSERT_EQ(row.view->model()->rowCount(), LogModel::kMaxLines);
        // Row r must hold line kFed - kMaxLines + r, so the last row holds 49,999; a gap, a swap
        // or a duplicate shows up at its row.
        for (int r = 0; r < LogModel::kMaxLines; ++r)
            ASSERT_EQ(Line(row.view, r), line(kFed - LogModel::kMaxLines + r)) << "row " << r;
    }
}

TEST(Form1Window, LogFollowsTheNewestLineOnlyWhileShowingTheBottom) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    // The scroll range and the item positions used below depend on a laid-out viewport, so the
    // window is shown first.
    window.show();
    QScrollBar* bar = window.List1->verticalScrollBar();
    const auto feed = [&](int from, int count) {
        QuietStdout quiet;
        for (int i = from; i < from + count; ++i) form.List1.AddItem(std::to_string(i));
    };
    // A point just inside the viewport's top left corner hits the uppermost visible row.
    const auto topLine = [&] { return window.List1->indexAt(QPoint(2, 2)).data().toString().toStdString(); };

    feed(0, LogModel::kMaxLines);
    // A full model is not enough: the view must also have laid out its rows, or value and maximum
    // could both be 0 and the next wait would pass at once.
    ASSERT_TRUE(Eventually([&] { return window.List1->model()->rowCount() == LogModel::kMaxLines && bar->maximum() > 0; }));
    ASSERT_TRUE(Eventually([&] { return bar->value() == bar->maximum(); }));

    // Scrolled up, the reader keeps their lines in view, even as the oldest lines are dropped.
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const std::string reading = topLine();
    // These 100 lines push out the 100 oldest, so each remaining line moves up 100 rows. The same
    // text stays on top only if the scroll position moves along with it.
    feed(LogModel::kMaxLines, 100);
    ASSERT_TRUE(Eventually([&] { return Line(window.List1, LogModel::kMaxLines - 1) == std::to_string(LogModel::kMaxLines + 99); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(topLine(), reading);
    EXPECT_LT(bar->value(), bar->maximum());

    // Back at the bottom, it follows again.
    window.List1->scrollToBottom();
    feed(LogModel::kMaxLines + 100, 10);
    ASSERT_TRUE(Eventually([&] { return Line(window.List1, LogModel::kMaxLines - 1) == std::to_string(LogModel::kMaxLines + 109); }));
    // Pending layout and scrolling must be done before the bar is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(Form1Window, ShowsTheHelpItselfWhenTheEditorFails) {
    const QString readme = "framechat\n=========\nHow to use the room.\n";
    // The editors cover three outcomes: one that cannot be started, one that exits with a failure
    // and one that exits with success. Only the last leaves the help closed.
    const struct {
        const char* editor;
        bool withReadme;
        const char* shown;  // empty: no dialog
    } rows[] = {
        {"/nonexistent/editor", true, "How to use the room."},
        {"/bin/false", true, "How to use the room."},
        {"/bin/false", false, "There is no readme.txt"},
        {"/bin/true", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.editor) + (row.withReadme ? " with readme.txt" : " without readme.txt"));
        // Declared before the form, so the folder is removed only after the form and window are
        // gone.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        if (row.withReadme) {
            // The file object's scope ends before the form is made, which closes the file and
            // writes out its contents.
            QFile file(folder.filePath("readme.txt"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(readme.toUtf8());
        }
        ServerOptions options = NoBrowser();
        options.programFolder = folder.path().toStdString();
        options.editorPath = row.editor;
        Form1 form(options);
        Form1Window window(form);
        window.Command1->click();
        // The editor has been dealt with once its process is gone.
        ASSERT_TRUE(Eventually([&] { return !form.findChild<QProcess*>(); }));
        if (!*row.shown) {
            EXPECT_EQ(window.HelpDialog(), nullptr);
            continue;
        }
        // Stops the test here, since the lines below use the pointer.
        ASSERT_NE(window.HelpDialog(), nullptr);
        EXPECT_TRUE(window.HelpDialog()->isVisible());
        const auto* text = window.HelpDialog()->findChild<QPlainTextEdit*>();
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_TRUE(text->toPlainText().contains(row.shown)) << text->toPlainText().toStdString();
    }
}

}  // namespace
