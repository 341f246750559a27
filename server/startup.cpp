// The server's start (Form_Load) and the help button.
#include "server/form1.h"

#include "server/expand_escapes.h"
#include "server/files.h"

#include <QProcess>
#include <QString>

namespace {

constexpr const char* kStdHeaderTemplate =
    "HTTP/1.1 200 OK\\nContent-Type: text/html\\nConnection: Close\\n\\n";

// The browser opens the loopback address, or the one address listened on (IPv6 in brackets);
// an unspecified address stands for every interface of its family, loopback among them.
QString RootAddress(const std::string& address, uint16_t port) {
    QString host = QString::fromStdString(address);
    if (host.isEmpty() || host == QLatin1String("0.0.0.0")) host = QStringLiteral("127.0.0.1");
    if (host == QLatin1String("::")) host = QStringLiteral("::1");
    if (host.contains(':')) host = '[' + host + ']';
    return port == 80 ? QStringLiteral("http://%1/").arg(host)
                      : QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

}  // namespace

Form1::Form1(ServerOptions options, QObject* parent)
    : QObject(parent), wListen(this), wServer(*this, this), options_(std::move(options)) {
    wListen.ConnectionRequest = [this](intptr_t requestID) { wListen_ConnectionRequest(requestID); };
}

bool Form1::Form_Load(std::string& error) {
    // The user table is the chat room's; it exists before the server loads.
    wListen.LocalPort = options_.port;
    wListen.LocalAddress = options_.address;
    if (!wListen.Listen()) {
        error = wListen.ErrorString();
        return false;
    }
    StdHeader_ = ExpandEscapes(kStdHeaderTemplate);
    if (options_.startBrowser && FileExists(kBrowserPath))
        QProcess::startDetached(kBrowserPath, {RootAddress(options_.address, ListeningPort())});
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
