// The server's start (Form_Load) and the help button.
#include "server/form1.h"

#include "server/expand_escapes.h"
#include "server/files.h"

#include <QProcess>
#include <QString>

#include <cstdio>

namespace {

constexpr const char* kStdHeaderTemplate =
    "HTTP/1.1 200 OK\\nContent-Type: text/html\\nConnection: Close\\n\\n";

QString RootAddress(uint16_t port) {
    return port == 80 ? QStringLiteral("http://127.0.0.1/")
                      : QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

}  // namespace

Form1::Form1(ServerOptions options, QObject* parent)
    : QObject(parent), wListen(this), wServer(*this, this), options_(std::move(options)) {
    wListen.ConnectionRequest = [this](intptr_t requestID) { wListen_ConnectionRequest(requestID); };
}

bool Form1::Form_Load(std::string& error) {
    // The user table is the chat room's; it exists before the server loads.
    wListen.LocalPort = options_.port;
    if (!wListen.Listen()) {
        error = wListen.ErrorString();
        return false;
    }
    StdHeader_ = ExpandEscapes(kStdHeaderTemplate);
    if (options_.startBrowser && FileExists(kBrowserPath))
        QProcess::startDetached(kBrowserPath, {RootAddress(ListeningPort())});
    return true;
}

void Form1::Command1_Click() {
    // No test that the file exists: the editor says so itself, or fails and the window says so.
    const std::string readme = PagePath("readme.txt");
    const QString editorPath =
        options_.editorPath.empty() ? QString(kEditorPath) : QString::fromStdString(options_.editorPath);
    // Owned here, not detached, so that its exit status can be seen.
    auto* editor = new QProcess(this);
    editor->setProcessChannelMode(QProcess::ForwardedChannels);
    editor->setStandardInputFile(QProcess::nullDevice());
    connect(editor, &QProcess::errorOccurred, this, [this, editor, readme](QProcess::ProcessError error) {
        // Every other error ends in finished(), which reports it.
        if (error != QProcess::FailedToStart) return;
        ReportHelpFailed(readme, editor->errorString());
        editor->deleteLater();
    });
    connect(editor, &QProcess::finished, this, [this, editor, readme](int exitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            ReportHelpFailed(readme, QStringLiteral("the editor crashed"));
        else if (exitCode != 0)
            ReportHelpFailed(readme, QStringLiteral("the editor exited with status %1").arg(exitCode));
        editor->deleteLater();
    });
    editor->start(editorPath, {QString::fromStdString(readme)});
}

void Form1::ReportHelpFailed(const std::string& readmePath, const QString& why) {
    if (HelpFailed) {
        HelpFailed(readmePath);
        return;
    }
    std::fprintf(stderr, "framechat: cannot show %s: %s\n", readmePath.c_str(), qPrintable(why));
}

void Form1::AddRoute(std::string pageName, Route route) {
    routes_.emplace_back(std::move(pageName), std::move(route));
}

const Form1::Route* Form1::FindRoute(const std::string& routeName) const {
    for (const auto& [name, route] : routes_)
        if (name == routeName) return &route;
    return nullptr;
}
