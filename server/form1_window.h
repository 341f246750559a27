// Form1Window: the server's small status window. It shows the request log and the list of
// streaming clients, each under its heading, and a "?" button that opens the help file. It is a
// view only; the server runs the same without it.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

class Form1;

class Form1Window : public QWidget {
public:
    // Sizes in pixels at 15 twips per pixel.
    static constexpr QSize kClientSize{278, 179};

    explicit Form1Window(Form1& form, QWidget* parent = nullptr);

    QPushButton* Command1;
    QListWidget* List2;
    QListWidget* List1;
    QLabel* Label1[2];
};
