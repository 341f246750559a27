#include "net/open_addresses.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>

namespace {

// HTTP's own port, which an address leaves out.
constexpr uint16_t kHttpPort = 80;

}  // namespace

std::string RootAddress(const QHostAddress& address, uint16_t port) {
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    QString host = address.toString();
    if (v6) host = "[" + host + "]";
    QString url = "http://" + host;
    if (port != kHttpPort) url += ":" + QString::number(port);
    return (url + "/").toStdString();
}

std::string LocalRootAddress(const std::string& listening, uint16_t port) {
    QHostAddress host(QString::fromStdString(listening));
    if (listening.empty() || host == QHostAddress::AnyIPv4) host = QHostAddress(QHostAddress::LocalHost);
    if (host == QHostAddress::AnyIPv6) host = QHostAddress(QHostAddress::LocalHostIPv6);
    return RootAddress(host, port);
}

namespace {

// Sorting key: IPv4 first, then IPv6; loopback after both.
int Rank(const QHostAddress& address) {
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    return (address.isLoopback() ? 2 : 0) + (v6 ? 1 : 0);
}

}  // namespace

// Whether a listener bound to `listening` (empty: every interface, both families) takes
// connections to `address`. An IPv4-mapped IPv6 address stands for its IPv4 address.
bool ListensOn(const std::string& listening, const QHostAddress& only, const QHostAddress& address) {
    if (listening.empty()) return true;
    if (only == QHostAddress::AnyIPv4) return address.protocol() == QAbstractSocket::IPv4Protocol;
    if (only == QHostAddress::AnyIPv6) return address.protocol() == QAbstractSocket::IPv6Protocol;
    // Strictly: the tolerant comparison takes 127.0.0.1 for ::1.
    return address.isEqual(only, QHostAddress::ConvertV4MappedToIPv4);
}

std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port) {
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    return OpenAddressLines(listening, port, std::vector<QHostAddress>(all.begin(), all.end()));
}

namespace {

// The machine's addresses at which a listener bound to `listening` takes connections and a
// browser can reach it, IPv4 before IPv6 and loopback last.
std::vector<QHostAddress> UsableAddresses(const std::string& listening, const std::vector<QHostAddress>& machine) {
    QHostAddress only(QString::fromStdString(listening));
    bool mapped = false;
    const quint32 v4 = only.toIPv4Address(&mapped);
    if (mapped && only.protocol() == QAbstractSocket::IPv6Protocol && only != QHostAddress::AnyIPv6)
        only = QHostAddress(v4);
    const bool everyInterface = listening.empty() || only == QHostAddress::AnyIPv4 || only == QHostAddress::AnyIPv6;
    std::vector<QHostAddress> usable;
    for (const QHostAddress& address : machine) {
        if (!ListensOn(listening, only, address)) continue;
        // A link-local IPv6 address needs its interface named in the browser: not worth showing.
        if (address.isLinkLocal() || address.isNull()) continue;
        usable.push_back(address);
    }
    if (!everyInterface && usable.empty()) usable.push_back(only);
    std::stable_sort(usable.begin(), usable.end(),
                     [](const QHostAddress& a, const QHostAddress& b) { return Rank(a) < Rank(b); });
    return usable;
}

std::vector<QHostAddress> MachineAddresses() {
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    return std::vector<QHostAddress>(all.begin(), all.end());
}

}  // namespace

std::vector<std::string> OpenAddressLines(const std::string& listening, uint16_t port,
                                          const std::vector<QHostAddress>& machine) {
    std::vector<std::string> lines;
    for (const QHostAddress& address : UsableAddresses(listening, machine))
        lines.push_back("framechat: open " + RootAddress(address, port) + " in a browser " +
                        (address.isLoopback() ? "on this machine" : "on this network"));
    return lines;
}

std::vector<std::string> OpenAddresses(const std::string& listening, uint16_t port, bool loopback) {
    std::vector<std::string> addresses;
    for (const QHostAddress& address : UsableAddresses(listening, MachineAddresses()))
        if (loopback || !address.isLoopback()) addresses.push_back(RootAddress(address, port));
    return addresses;
}
