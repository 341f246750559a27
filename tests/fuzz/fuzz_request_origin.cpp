// Fuzzes where a request comes from (Sec-Fetch-Site, Origin and Referer against Host) and the
// room's names (RoomHosts), on header lines made of the names that matter, in any case, with
// values a peer wrote or that name the room. Properties:
//   - the case of a header's name, and header lines the rules do not read, change nothing;
//   - a Referer required is never less strict than a Referer taken when sent;
//   - a second Origin or Sec-Fetch-Site line makes the request another site's, a second Host line
//     makes it malformed;
//   - a request whose one Origin is the scheme and Host of the request comes from the room, unless
//     Sec-Fetch-Site says otherwise;
//   - every name of the room is judged the room's in any case, with a port and with a final dot;
//     a Host value is judged the same in upper case, and with a port added.
#include "finding.h"
#include "http/client_address.h"
#include "http/request_headers.h"
#include "http/request_origin.h"
#include "http/room_hosts.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Line {
    std::string name;
    std::string value;
};

constexpr std::string_view kNames[] = {"Host", "Origin", "Sec-Fetch-Site", "Referer", "X-Other"};
constexpr std::string_view kSites[] = {"same-origin", "none", "same-site", "cross-site", "Cross-Site"};

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

std::string FlipCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

std::string Text(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) text += line.name + ": " + line.value + "\r\n";
    return text;
}

std::string Value(FuzzedDataProvider& in) {
    std::string value = in.ConsumeRandomLengthString(40);
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return value;
}

std::vector<Line> Lines(FuzzedDataProvider& in, std::string_view host) {
    std::vector<Line> lines(in.ConsumeIntegralInRange<size_t>(0, 6));
    for (Line& line : lines) {
        line.name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
        if (in.ConsumeBool()) line.name = FlipCase(line.name);
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: line.value = std::string(kSites[in.ConsumeIntegralInRange<size_t>(0, std::size(kSites) - 1)]); break;
            case 1: line.value = (in.ConsumeBool() ? "http://" : "https://") + std::string(host) + (in.ConsumeBool() ? "/" : ""); break;
            case 2: line.value = std::string(host); break;
            default: line.value = Value(in);
        }
    }
    return lines;
}

size_t Count(std::string_view headers, std::string_view name) { return HeaderValues(headers, name).size(); }

// Text a browser could send as a Host: a name, an address or a bracketed IPv6 address, a port.
bool IsHostText(std::string_view text, std::string_view others = "") {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               others.find(c) != std::string_view::npos;
    });
}

void CheckSite(const std::vector<Line>& lines, std::string_view host) {
    const std::string headers = Text(lines);
    const bool ifSent = FromAnotherSite(headers, RefererRule::IfSent);
    const bool required = FromAnotherSite(headers, RefererRule::Required);
    Check(!ifSent || required, "a required Referer let through what a Referer when sent refused");

    std::vector<Line> flipped = lines;
    for (Line& line : flipped) line.name = FlipCase(line.name);
    Check(FromAnotherSite(Text(flipped)) == ifSent, "the case of a header's name changed the verdict");
    Check(FromAnotherSite("X-Other: " + std::string(host) + "\r\n" + headers) == ifSent &&
              FromAnotherSite(headers + "Accept: */*\r\n") == ifSent,
          "a header line nobody reads changed the verdict");

    for (const char* name : {"Origin", "Sec-Fetch-Site"}) {
        if (const std::optional<std::string_view> value = HeaderValue(headers, name))
            Check(FromAnotherSite(headers + name + ": " + std::string(*value) + "\r\n"), "a second line was believed");
    }

    if (IsHostText(host, ":[]") && Count(headers, "Host") == 0 && Count(headers, "Origin") == 0) {
        const std::optional<std::string_view> site = HeaderValue(headers, "Sec-Fetch-Site");
        const bool siteSaysSo = site && (Upper(std::string(*site)) == "CROSS-SITE" || Upper(std::string(*site)) == "SAME-SITE");
        if (Count(headers, "Sec-Fetch-Site") <= 1 && !siteSaysSo) {
            const std::string own = "Host: " + std::string(host) + "\r\nOrigin: http://" + Upper(std::string(host)) + "/x\r\n";
            Check(!FromAnotherSite(own + headers, RefererRule::Required), "the room's own origin was refused");
        }
    }
}

void CheckHosts(const RoomHosts& hosts, const std::vector<std::string>& names, const std::vector<Line>& lines,
                std::string_view host) {
    const auto noAddress = [] { return std::optional<std::string>(); };
    const auto judge = [&](const std::string& value) { return hosts.Judge("Host: " + value + "\r\n", noAddress); };
    for (std::string name : names) {
        if (name.find(':') != std::string::npos && !name.starts_with('[')) name = "[" + name + "]";
        std::vector<std::string> forms = {name, Upper(name), name + ":8080"};
        if (!name.ends_with('.')) forms.insert(forms.end(), {name + ".", Upper(name) + ".:1"});
        for (const std::string& form : forms)
            if (judge(form) != RoomHosts::Verdict::Room) {
                std::fprintf(stderr, "name %s, Host: %s\n", name.c_str(), form.c_str());
                Finding("a name of the room was refused");
            }
    }
    const std::string headers = Text(lines);
    const size_t count = Count(headers, "Host");
    const RoomHosts::Verdict verdict = hosts.Judge(headers, noAddress);
    if (count > 1) Check(verdict == RoomHosts::Verdict::Malformed, "two Host lines were taken");
    else Check(verdict != RoomHosts::Verdict::Malformed, "one Host line was malformed");

    const std::string value(host);
    const RoomHosts::Verdict alone = judge(value);
    Check(judge(Upper(value)) == alone, "the case of a Host changed the verdict");
    if (IsHostText(value)) Check(judge(value + ":443") == alone, "a port changed the verdict");
    Check(hosts.Judge("Host: " + value + "\r\nhost: " + value + "\r\n", noAddress) == RoomHosts::Verdict::Malformed,
          "two Host lines were taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> names;
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        std::string name = in.ConsumeRandomLengthString(24);
        if (RoomHosts::ValidName(name)) names.push_back(std::move(name));
    }
    const RoomHosts hosts("pc", names, {"192.0.2.7", "2001:db8::7"});
    names.insert(names.end(), {"localhost", "pc", "pc.local", "192.0.2.7", "[2001:db8::7]", "[2001:DB8:0::7]"});

    std::string host = Value(in);
    if (in.ConsumeBool()) host = names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
    const std::vector<Line> lines = Lines(in, host);
    CheckSite(lines, host);
    CheckHosts(hosts, names, lines, host);
    return 0;
}
