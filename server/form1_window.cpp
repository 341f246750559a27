/*
 * Lays out a fixed-size window with two lists, their headings and a button, then ties the lists to
 * the form's logs and the button to its click handler.
 */
#include "server/form1_window.h"

#include "server/form1.h"

#include <QFont>

Form1Window::Form1Window(Form1& form, QWidget* parent) : QWidget(parent) {
    setWindowTitle("Form1");
    setFixedSize(kClientSize);

    Command1 = new QPushButton("?", this);
    QFont buttonFont("MS Sans Serif");
    buttonFont.setPointSizeF(9.75);
    buttonFont.setBold(true);
    Command1->setFont(buttonFont);
    Command1->setGeometry(235, 151, 31, 25);

    List2 = new QListWidget(this);
    List2->setGeometry(147, 26, 125, 121);
    List1 = new QListWidget(this);
    List1->setGeometry(8, 24, 131, 121);

    Label1[1] = new QLabel("Index | Streaming Clients", this);
    Label1[1]->setGeometry(147, 5, 128, 16);
    Label1[0] = new QLabel("Index | Request Log", this);
    Label1[0]->setGeometry(10, 8, 128, 16);

    // The widgets were created in another order, so the chain is set here pair by pair.
    setTabOrder(List1, List2);
    setTabOrder(List2, Command1);
    for (QWidget* w : {static_cast<QWidget*>(Label1[0]), static_cast<QWidget*>(Label1[1])})
        w->setFocusPolicy(Qt::NoFocus);

    form.List1.ShowIn(List1);
    form.List2.ShowIn(List2);
    // The form is captured by reference and must outlive the window's clicks.
    connect(Command1, &QPushButton::clicked, this, [&form] { form.Command1_Click(); });
}
