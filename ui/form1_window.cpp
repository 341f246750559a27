#include "ui/form1_window.h"

#include "server/form1.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

namespace {

constexpr QSize kHelpDialogSize{560, 420};

bool FitsIn(const QFont& font, const QLabel* label) {
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(label->text()) <= label->width() && metrics.height() <= label->height();
}

// The toolkit's default font is wider than the labels, and fonts differ between machines: the
// captions take the largest plain, then condensed, size of a common face that fits both labels.
QFont CaptionFont(std::initializer_list<const QLabel*> labels) {
    QFont font("DejaVu Sans");
    for (int size = Form1Window::kCaptionPixelSize; size >= Form1Window::kSmallestCaptionPixelSize; --size) {
        for (int stretch : {int(QFont::Unstretched), int(QFont::Condensed)}) {
            font.setPixelSize(size);
            font.setStretch(stretch);
            if (std::all_of(labels.begin(), labels.end(), [&](const QLabel* l) { return FitsIn(font, l); }))
                return font;
        }
    }
    font.setStretch(QFont::Unstretched);
    font.setPixelSize(Form1Window::kSmallestCaptionPixelSize);
    return font;
}

QString HelpText(const std::string& readmePath) {
    QFile file(QString::fromStdString(readmePath));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("There is no readme.txt beside the program (%1).").arg(file.fileName());
    return QString::fromUtf8(file.read(Form1Window::kMaxHelpBytes));
}

}  // namespace

Form1Window::Form1Window(Form1& form, QWidget* parent) : QWidget(parent), form_(form) {
    setWindowTitle("Form1");
    setFixedSize(kClientSize);

    Command1 = new QPushButton("?", this);
    QFont buttonFont("MS Sans Serif");
    buttonFont.setPointSizeF(9.75);
    buttonFont.setBold(true);
    Command1->setFont(buttonFont);
    Command1->setGeometry(235, 151, 31, 25);

    log1_ = new LogModel(this);
    log2_ = new LogModel(this);
    List2 = new LogListView(this);
    List2->setGeometry(147, 26, 125, 121);
    List2->setModel(log2_);
    List1 = new LogListView(this);
    List1->setGeometry(8, 24, 131, 121);
    List1->setModel(log1_);

    Label1[1] = new QLabel("Index | Streaming Clients", this);
    Label1[1]->setGeometry(147, 5, 128, 16);
    Label1[0] = new QLabel("Index | Request Log", this);
    Label1[0]->setGeometry(10, 8, 128, 16);
    const QFont captionFont = CaptionFont({Label1[0], Label1[1]});
    for (QLabel* label : Label1) label->setFont(captionFont);
    // The same compact face in the lists shows most of a line in their narrow width.
    List1->setFont(captionFont);
    List2->setFont(captionFont);

    setTabOrder(List1, List2);
    setTabOrder(List2, Command1);
    for (QWidget* w : {static_cast<QWidget*>(Label1[0]), static_cast<QWidget*>(Label1[1])})
        w->setFocusPolicy(Qt::NoFocus);

    form.List1.ShowIn(log1_);
    form.List2.ShowIn(log2_);
    form.HelpFailed = [this](const std::string& readmePath) { ShowHelpText(readmePath); };
    connect(Command1, &QPushButton::clicked, this, [&form] { form.Command1_Click(); });
}

Form1Window::~Form1Window() {
    form_.HelpFailed = nullptr;
}

void Form1Window::ShowHelpText(const std::string& readmePath) {
    if (!helpDialog_) {
        helpDialog_ = new QDialog(this);
        helpDialog_->setWindowTitle("readme.txt");
        helpDialog_->resize(kHelpDialogSize);
        auto* text = new QPlainTextEdit(helpDialog_);
        text->setReadOnly(true);
        text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        auto* layout = new QVBoxLayout(helpDialog_);
        layout->addWidget(text);
    }
    // Read afresh each time, as the editor would: the file may have been edited meanwhile.
    helpDialog_->findChild<QPlainTextEdit*>()->setPlainText(HelpText(readmePath));
    helpDialog_->show();
    helpDialog_->raise();
    helpDialog_->activateWindow();
}
