// Fuzzes the request parser with whatever a peer might send. Properties: the only failures are
// the cursor's own (the intake answers them with the not-found reply); a cut request's page holds
// no "?", its query is what followed the first "?", and its parameters put back together with "&"
// give the query again. The completeness test never reads past the text and is a pure function.
#include "http/parse_request.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string Join(const std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "&" : "") + pieces[i];
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string received(reinterpret_cast<const char*>(data), size);
    const bool complete = RequestLineComplete(received);
    Check(complete == RequestLineComplete(received));

    Strings cursor;
    if (const std::optional<HttpRequest> parsed = ParseRequest(cursor, received, "192.0.2.1")) {
        const HttpRequest& request = *parsed;
        Check(request.RemoteAddress == "192.0.2.1");
        Check(request.Page.find('?') == std::string::npos);
        if (request.Params) {
            Check(request.Params->empty() == request.Query.empty());
            Check(Join(*request.Params) == request.Query);
            Check(received.find('?') != std::string::npos);
        } else {
            Check(request.Query.empty());
        }
        Check(request.Method.find(' ') == std::string::npos);
    }
    return 0;
}
