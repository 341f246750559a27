#include "server/socket_control/listener.h"

#include <QTimer>

#include <unistd.h>

Listener::Listener(QObject* parent) : QTcpServer(parent) {
    connect(this, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(kAcceptRetry, this, [this] { resumeAccepting(); });
    });
}

bool Listener::Listen() {
    return listen(QHostAddress::Any, quint16(LocalPort));
}

void Listener::incomingConnection(qintptr socketDescriptor) {
    if (ConnectionRequest)
        ConnectionRequest(intptr_t(socketDescriptor));
    else
        ::close(int(socketDescriptor));
}
