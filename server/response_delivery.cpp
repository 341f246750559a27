#include "server/response_delivery.h"

#include "server/expand_escapes.h"
#include "server/files.h"
#include "server/replace_all.h"
#include "server/trace.h"

void ServeFile(SocketControl& sock, const std::string& path, const std::string& stdHeader) {
    if (FileExists(path)) {
        Trace("Serving up ", path, " file exists");
        sock.SendData(stdHeader + ReadWholeFile(path));
    } else {
        Trace("Oops ", path, " couldnt be found!");
        sock.SendData(stdHeader + std::string(kFileMissingText));
    }
}

void SendRedirect(SocketControl& sock, const std::string& location) {
    // The template is expanded first, so escapes inside the location stay as they are.
    const std::string header = ExpandEscapes("HTTP/1.1 301 Found\\nLocation: ___\\n\\n");
    sock.SendData(ReplaceAll(header, "___", location));
}
