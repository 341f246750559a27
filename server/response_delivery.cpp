#include "server/response_delivery.h"

#include "server/expand_escapes.h"
#include "text/replace_all.h"
#include "server/trace.h"

void ServeFile(SocketControl& sock, const std::string& path, const SharedText& content, const std::string& stdHeader) {
    // A file that exists but cannot be read is answered as a missing one.
    if (content) {
        Trace("Serving up ", path, " file exists");
        sock.SendData(stdHeader, *content);
    } else {
        Trace("Oops ", path, " couldnt be found!");
        sock.SendData(stdHeader, kFileMissingText);
    }
}

void SendRedirect(SocketControl& sock, const std::string& location) {
    // The template is expanded first, so escapes inside the location stay as they are.
    const std::string header = ExpandEscapes("HTTP/1.1 301 Found\\nLocation: ___\\n\\n");
    sock.SendData(ReplaceAll(header, "___", location));
}
