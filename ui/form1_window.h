// Form1Window: the server's small status window. It shows the request log and the list of
// streaming clients, each under its heading, and a "?" button that opens the help file; when the
// editor cannot show it, the window shows the file itself, read-only. It is a view only; the
// server runs the same without it.
#pragma once

#include "ui/log_list_view.h"
#include "server/log_model.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <string>

class Form1;

class Form1Window : public QWidget {
public:
    // Sizes in pixels at 15 twips per pixel.
    static constexpr QSize kClientSize{278, 179};
    // The captions' font: the largest of these pixel sizes at which both captions fit their labels.
    static constexpr int kCaptionPixelSize = 11;
    static constexpr int kSmallestCaptionPixelSize = 7;
    // More than any help file needs; a bigger file is shown cut.
    static constexpr qint64 kMaxHelpBytes = 1 << 20;

    explicit Form1Window(Form1& form, QWidget* parent = nullptr);
    ~Form1Window() override;

    // The help shown by the window itself, once the editor has failed; null before that.
    QDialog* HelpDialog() const { return helpDialog_; }

    QPushButton* Command1;
    LogListView* List2;
    LogListView* List1;
    QLabel* Label1[2];

private:
    void ShowHelpText(const std::string& readmePath);

    Form1& form_;
    LogModel* log1_;
    LogModel* log2_;
    QPointer<QDialog> helpDialog_;
};
