// The status window as it is drawn: captions, geometry, the button's font and the focus order.
// The test saves a picture of the window beside the test program.
#include "server/form1.h"
#include "server/form1_window.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

// Port 0 lets each test's form avoid a fixed port, and no browser may open during a test run.
ServerOptions NoBrowser() {
    ServerOptions options;
    options.port = 0;
    options.startBrowser = false;
    return options;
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
    // The label indexes run against the reading order of the rows: Label1[0] stands above List1 on
    // the left, Label1[1] above List2 on the right.
    const Row rows[] = {
        {window.Command1, QRect(235, 151, 31, 25)}, {window.List2, QRect(147, 26, 125, 121)},
        {window.List1, QRect(8, 24, 131, 121)},     {window.Label1[1], QRect(147, 5, 128, 16)},
        {window.Label1[0], QRect(10, 8, 128, 16)},
    };
    for (const Row& row : rows) EXPECT_EQ(row.widget->geometry(), row.geometry) << row.widget->metaObject()->className();

    EXPECT_EQ(window.Command1->text(), "?");
    EXPECT_EQ(window.Label1[0]->text(), "Index | Request Log");
    EXPECT_EQ(window.Label1[1]->text(), "Index | Streaming Clients");
    const QFont font = window.Command1->font();
    // QFont gives back the family that was asked for, so this holds on machines without that font.
    EXPECT_EQ(font.family(), "MS Sans Serif");
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 9.75);
    EXPECT_TRUE(font.bold());
}

TEST(Form1Window, FocusMovesFromList1ToList2ToTheButton) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    std::vector<QWidget*> order;
    QWidget* w = window.List1;
    // The focus chain is a ring, so the walk ends on coming back to List1. Widgets that Tab does
    // not reach are passed over, and the limit of 10 stops a chain that never returns to its
    // start.
    do {
        if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
        w = w->nextInFocusChain();
    } while (w != window.List1 && order.size() < 10);
    EXPECT_EQ(order, (std::vector<QWidget*>{window.List1, window.List2, window.Command1}));
}

TEST(Form1Window, ShowsTheLogLinesAndSavesAPicture) {
    Form1 form(NoBrowser());
    Form1Window window(form);
    form.List1.AddItem("1 - 127.0.0.1 login.html");
    form.List2.AddItem("2 - 127.0.0.1 USER=ann");
    // The count is asserted first because item(0) is null for an empty list.
    ASSERT_EQ(window.List1->count(), 1);
    EXPECT_EQ(window.List1->item(0)->text(), "1 - 127.0.0.1 login.html");
    EXPECT_EQ(window.List2->item(0)->text(), "2 - 127.0.0.1 USER=ann");
    window.show();
    // save returns false when the picture cannot be written, so an unwritable output folder fails
    // the test.
    EXPECT_TRUE(window.grab().save(QString(FRAMECHAT_TEST_OUTPUT) + "/form1-window.png"));
}

}  // namespace
