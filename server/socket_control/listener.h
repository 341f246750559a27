// Listener: the listening socket wListen. It listens on every interface, IPv4 and IPv6, and hands
// each accepted descriptor to its ConnectionRequest handler, which adopts it into a slot (or
// refuses it by closing it).
//
// When accepting fails for lack of resources (no descriptors left), Qt stops accepting; the
// listener starts again after kAcceptRetry, so a burst of connections never silences the server.
#pragma once

#include <QTcpServer>

#include <chrono>
#include <cstdint>
#include <functional>

class Listener : public QTcpServer {
public:
    static constexpr std::chrono::milliseconds kAcceptRetry{100};

    explicit Listener(QObject* parent = nullptr);

    int32_t LocalPort = 0;
    // Starts listening on LocalPort; false, with errorString() set, when that fails.
    bool Listen();
    // The port actually listened on (LocalPort 0 picks a free one).
    uint16_t ListeningPort() const { return serverPort(); }

    std::function<void(intptr_t requestID)> ConnectionRequest;

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};
