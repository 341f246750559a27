// The program from its command line to its exit status, shared by both executables: framechat,
// the server alone (Qt Core and Network), and framechat-window, the same server with its status
// window. Both read the same options, open the same store, build the same server and room, and
// stop the same way on SIGINT and SIGTERM; only the window's own main links Qt Widgets, and hands
// in what the window adds through ProgramWindow.
#pragma once

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <string>

class Form1;

// What the windowed program adds around the server. Each call comes at most once, on the main
// thread: MakeApplication before anything else of Qt, then either ShowStartFailure (the server
// could not start) or Show.
class ProgramWindow {
public:
    virtual ~ProgramWindow() = default;
    // The application object; the window's needs a display.
    virtual std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) = 0;
    // The one line that standard error got, for someone who started the program from a menu.
    virtual void ShowStartFailure(const std::string& message) = 0;
    // The window over the running server; the program keeps it until the event loop ends, and
    // destroys it before the server.
    virtual std::unique_ptr<QObject> Show(Form1& form) = 0;
};

// Runs the program; its exit status. `window` null: the server alone, which on a display and
// without --headless hands over to framechat-window beside it, and runs without a window when
// that cannot start.
int RunProgram(int& argc, char** argv, ProgramWindow* window);
