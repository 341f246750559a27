// Requests that come through a trusted reverse proxy. Such a connection is counted against the
// proxy's address when it is accepted, and a trusted proxy has no share limit of its own: it
// carries everyone. Once the request has been read, the client the proxy names
// (client_address.h) becomes the request's address, for the logs and for the room's records
// alike, and the connection counts against that client's share from then on; past the share it
// is closed, as a direct connection past its share is. A peer that is not a trusted proxy is
// never asked: its headers cannot make it anyone else.
#include "server/form1.h"

#include "server/trace.h"

bool Form1::TakeClientAddress(SocketControl& sock, HttpRequest& request) {
    const std::string& peer = sock.RemoteHostIP();
    if (!IsTrusted(options_.trustedProxies, peer)) return true;
    std::string client = ClientAddress(request.Headers, peer, options_.trustedProxies);
    if (client == peer) return true;
    // The proxies themselves keep no share, wherever they stand in the list.
    const int share = options_.limits.maxPerAddress;
    if (share > 0 && !IsTrusted(options_.trustedProxies, client) && wServer.HeldBy(client) >= share) {
        NoticeShareRefused(client);
        Trace("Index ", sock.Index(), " refused: ", client, " holds its share through the proxy");
        sock.Close();
        return false;
    }
    sock.CountAs(client);
    request.RemoteAddress = std::move(client);
    return true;
}
