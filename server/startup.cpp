// The server's start (Form_Load) and the help button.
#include "server/form1.h"

#include "server/expand_escapes.h"
#include "server/files.h"

#include <QProcess>
#include <QString>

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
    // No test that the file exists: the editor says so itself.
    QProcess::startDetached(kEditorPath, {QString::fromStdString(PagePath("readme.txt"))});
}

void Form1::AddRoute(std::string pageName, Route route) {
    routes_.emplace_back(std::move(pageName), std::move(route));
}

const Form1::Route* Form1::FindRoute(const std::string& routeName) const {
    for (const auto& [name, route] : routes_)
        if (name == routeName) return &route;
    return nullptr;
}
