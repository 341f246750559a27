// Requests that come through a trusted reverse proxy. Such a connection is counted against the
// proxy's address when it is accepted, and is not held to a share while its request arrives: the
// proxy carries everyone. Once the request has been read, the client the proxy names
// (client_address.h) becomes the request's address, for the logs and for the room's records
// alike, and the connection counts against that client's share from then on; past the share it
// is closed, as a direct connection past its share is. A request that names no client (a program
// on the proxy's machine, straight to the room) is the proxy's address's own, and has the share of
// one address like any other. A peer that is not a trusted proxy is never asked: its headers
// cannot make it anyone else.
#include "server/form1.h"

#include "base/trace.h"

bool Form1::TakeClientAddress(SocketControl& sock, HttpRequest& request) {
    const std::string& peer = sock.RemoteHostIP();
    if (!IsTrusted(options_.trustedProxies, peer)) return true;
    request.Secure = ForwardedOverTls(request.Headers);
    std::string client = ClientAddress(request.Headers, peer, options_.trustedProxies, options_.trustedHops);
    // The proxy's connections whose requests are still arriving may be anyone's: the peer's own
    // share counts those it has asked for, this one among them. Anyone else's counts all of theirs,
    // and this one is not yet among them.
    const int held = client == peer ? ServingFor(peer) : HeldBy(client) + 1;
    const int share = options_.limits.maxPerAddress;
    if (share > 0 && held > share) {
        NoticeShareRefused(client);
        Trace("Index ", sock.Index(), " refused: ", client, " holds its share through the proxy");
        sock.Close();
        return false;
    }
    sock.CountAs(client);
    request.RemoteAddress = std::move(client);
    return true;
}
