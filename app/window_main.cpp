// framechat-window: the same server with its status window, the only program that links Qt
// Widgets. Without a display, or with --headless, it runs as framechat does.
#include "app/program.h"
#include "ui/form1_window.h"

#include <QApplication>
#include <QMessageBox>

namespace {

class StatusWindow : public ProgramWindow {
public:
    std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) override {
        return std::make_unique<QApplication>(argc, argv);
    }
    void ShowStartFailure(const std::string& message) override {
        QMessageBox::critical(nullptr, "framechat", QString::fromStdString(message));
    }
    std::unique_ptr<QObject> Show(Form1& form) override {
        auto window = std::make_unique<Form1Window>(form);
        window->show();
        return window;
    }
};

}  // namespace

int main(int argc, char** argv) {
    StatusWindow window;
    return RunProgram(argc, argv, &window);
}
