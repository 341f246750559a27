// Fuzzes a POST's body: what a peer sends as it is, and requests made of a body, its
// Content-Length (right, short, long or garbled) and header lines a peer wrote. Properties:
//   - only a POST has a body to wait for; a refusal names a 4xx status and a page, nothing else does;
//   - a whole body lies within the text, where the header lines end, within kMaxFormBodyBytes;
//   - waiting happens only while more may come; with no more to come the request is refused;
//   - what more text brings: a whole body stays the same body, and a body waited for becomes whole
//     once its missing bytes have come;
//   - a body whose length is given right is taken whole, byte for byte, and a form's parameters
//     put back together with "&" give the body again.
#include "finding.h"
#include "http/parse_request.h"
#include "http/request_body.h"
#include "http/request_headers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using State = BodyCheck::State;

std::string Join(const std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "&" : "") + pieces[i];
    return joined;
}

BodyCheck Checked(std::string_view received, bool noMore) {
    const BodyCheck check = CheckBody(received, noMore);
    const std::string_view start = received.substr(std::min(received.find_first_not_of(' '), received.size()));
    if (!start.starts_with("POST ") && start != "POST") Check(check.state == State::NoBody, "a body that is no POST's");
    if (check.state == State::Refused) {
        Check(check.status.starts_with('4') && check.status.size() > 4 && !check.page.empty(), "a refusal without its status");
    } else {
        Check(check.status.empty() && check.page.empty(), "a status without a refusal");
    }
    if (check.state == State::Whole) {
        Check(check.begin == BodyStart(received) && check.begin <= received.size() &&
                  check.length <= received.size() - check.begin,
              "a body outside the text");
        Check(check.length <= kMaxFormBodyBytes, "a body past its limit was taken");
    }
    if (check.state == State::Waiting) Check(!noMore, "waiting for what cannot come");
    return check;
}

void CheckMore(std::string_view received, std::string_view more) {
    const BodyCheck before = Checked(received, false);
    const BodyCheck none = Checked(received, true);
    if (before.state != State::Waiting) {
        Check(none.state == before.state, "the end of the input changed a settled body");
    } else {
        Check(none.state == State::Refused, "a body that cannot come was not refused");
    }
    const std::string whole = std::string(received) + std::string(more);
    const BodyCheck after = Checked(whole, false);
    // A blank line that ended in a bare CR may turn out to be CR LF: the body then begins a byte later.
    const bool crThenLf = received.ends_with('\r') && more.starts_with('\n') && before.begin == received.size();
    if (before.state == State::Whole && !crThenLf) {
        Check(after.state == State::Whole && after.begin == before.begin && after.length == before.length,
              "a whole body changed when more came");
    }
    if (before.state == State::Waiting && before.begin != std::string_view::npos && !crThenLf &&
        whole.size() >= before.begin + before.length) {
        Check(after.state == State::Whole, "a body did not become whole when its bytes came");
    }
}

void CheckBuilt(FuzzedDataProvider& in) {
    std::string headers = in.ConsumeRandomLengthString(200);
    std::string body = in.ConsumeRandomLengthString(kMaxFormBodyBytes + 16);
    // Bodies at the limit, which the fuzzer's short inputs would not reach by themselves.
    if (in.ConsumeIntegralInRange(0, 7) == 0) body.resize(kMaxFormBodyBytes - 2 + in.ConsumeIntegralInRange<size_t>(0, 4), 'a');
    std::string length = std::to_string(body.size());
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: length = std::to_string(body.size() + in.ConsumeIntegralInRange(1, 3)); break;
        case 1: length = in.ConsumeRandomLengthString(24); break;
        case 2: length = "0" + length; break;
        default: break;
    }
    const std::string head = "POST /banner.html HTTP/1.1\r\nContent-Length: " + length + "\r\n";
    const std::string ending = "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
    const std::string received = head + headers + ending + body;
    CheckMore(received, in.ConsumeRemainingBytesAsString());

    // Header lines of the peer's own that say nothing of the length leave a right length right.
    const std::string all = HeaderLines(received);
    if (length != std::to_string(body.size()) || HeaderValues(all, "Content-Length").size() != 1 ||
        HeaderValues(all, "Content-Type").size() != 1 ||
        HeaderValue(all, "Transfer-Encoding") || BodyStart(received) != head.size() + headers.size() + ending.size())
        return;
    const BodyCheck check = Checked(received, true);
    if (body.size() > kMaxFormBodyBytes) {
        Check(check.state == State::Refused && check.status.starts_with("413"), "a body past its limit was not refused");
        return;
    }
    Check(check.state == State::Whole && received.substr(check.begin, check.length) == body, "a right length was not taken");
    Check(CarriesForm(all), "a form was not taken for one");
    HttpRequest request;
    TakeFormBody(request, received.substr(check.begin, check.length));
    Check(request.Query == body && request.Params && Join(*request.Params) == body, "the form's parameters are not its body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        CheckBuilt(in);
    } else {
        const std::string received = in.ConsumeRandomLengthString(size);
        CheckMore(received, in.ConsumeRemainingBytesAsString());
    }
    return 0;
}
