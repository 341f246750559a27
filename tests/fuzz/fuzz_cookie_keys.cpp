// Fuzzes the Cookie header and the person keys in it, on header lines a peer wrote and on keys the
// room itself set. Properties:
//   - every cookie value read is trimmed and holds no ";" nor line end;
//   - the keys of a request are well formed (32 lower-case hexadecimal digits), each once, at most
//     kMaxKeysRead, and each is one of the "."-separated pieces of a cookie of the name;
//   - the cookie line the room sets carries the key first, then the others, at most
//     kMaxKeysPerCookie, and is read back as those keys, also behind other cookies of the room's
//     name and beside cookies of other names (nothing a page sets can hide the room's own keys,
//     while the keys read stay within their limit);
//   - the cookie is HttpOnly and SameSite=Strict, and Secure with the __Host- name.
#include "finding.h"
#include "chat/person_key.h"
#include "http/request_headers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool WellFormed(std::string_view key) {
    return key.size() == kKeyHexDigits &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsPieceOf(std::string_view key, const std::vector<std::string_view>& values) {
    for (std::string_view value : values) {
        for (size_t start = 0;;) {
            const size_t end = value.find('.', start);
            if (value.substr(start, end == std::string_view::npos ? end : end - start) == key) return true;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return false;
}

void CheckRead(std::string_view headers, const std::string& name) {
    const std::vector<std::string_view> values = CookieValues(headers, name);
    for (const std::string_view value : values) {
        Check(value.find_first_of(";\r\n") == std::string_view::npos, "a cookie value holds a \";\" or a line end");
        Check(value.empty() || (value.front() != ' ' && value.back() != ' '), "a cookie value is not trimmed");
    }
    const std::optional<std::string_view> first = CookieValue(headers, name);
    Check(first ? !values.empty() && *first == values.front() : values.empty(), "CookieValue is not the first value");

    const std::vector<std::string> keys = KeysOfRequest(headers, name);
    Check(keys.size() <= kMaxKeysRead, "more keys than a request may give");
    for (size_t i = 0; i < keys.size(); ++i) {
        Check(WellFormed(keys[i]), "a key is not well formed");
        Check(std::find(keys.begin(), keys.begin() + long(i), keys[i]) == keys.begin() + long(i), "a key came twice");
        Check(IsPieceOf(keys[i], values), "a key that no cookie of the name holds");
    }
}

std::string RandomKey(FuzzedDataProvider& in) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (size_t i = 0; i < kKeyHexDigits; ++i) key += kHex[in.ConsumeIntegralInRange(0, 3)];  // few, so keys repeat
    return key;
}

// The keys a cookie line set by the room holds, in order, each once.
std::vector<std::string> KeysSet(const std::string& first, const std::vector<std::string>& keys) {
    std::vector<std::string> set = {first};
    size_t held = 1;
    for (const std::string& key : keys) {
        if (held == kMaxKeysPerCookie) break;
        if (key == first) continue;
        ++held;
        if (std::find(set.begin(), set.end(), key) == set.end()) set.push_back(key);
    }
    return set;
}

void CheckSet(FuzzedDataProvider& in, const std::string& name, bool secure, std::string_view junk) {
    const std::string first = RandomKey(in);
    std::vector<std::string> keys(in.ConsumeIntegralInRange<size_t>(0, 12));
    for (std::string& key : keys) key = RandomKey(in);

    const std::string line = KeyCookieLine(name, first, keys);
    const std::string start = "Set-Cookie: " + name + "=" + first;
    Check(line.starts_with(start) && line.ends_with("\r\n"), "the cookie line is not the key's");
    Check(line.find_first_of("\r\n") == line.size() - 2, "the cookie line breaks");
    Check(line.find("; HttpOnly") != std::string::npos && line.find("; SameSite=Strict") != std::string::npos,
          "the cookie is not HttpOnly and SameSite=Strict");
    Check((line.find("; Secure") != std::string::npos) == secure, "the cookie is Secure only with the __Host- name");

    // What the browser sends back: the name and value, without the attributes.
    const size_t value = std::string_view("Set-Cookie: ").size();
    const std::string pair = line.substr(value, line.find(';') - value);
    const std::vector<std::string> expected = KeysSet(first, keys);
    Check(KeysOfRequest("Cookie: " + pair + "\r\n", name) == expected, "the room's cookie does not give its keys");
    Check(KeysOfRequest("Cookie: a=1; " + pair + "; b=" + first + "\r\n", name) == expected,
          "cookies of other names changed the keys");

    // A page's cookies of the room's name (a longer path: the browser sends them first).
    const std::string sent = std::string(junk) + "\r\nCookie: " + pair + "\r\n";
    const std::vector<std::string> before = KeysOfRequest(junk, name);
    const std::vector<std::string> read = KeysOfRequest(sent, name);
    if (before.size() + expected.size() <= kMaxKeysRead) {
        for (const std::string& key : expected)
            Check(std::find(read.begin(), read.end(), key) != read.end(), "other cookies hid the room's key");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool secure = in.ConsumeBool();
    const std::string name = KeyCookieName(in.ConsumeIntegralInRange(0, 3) ? 8080 : in.ConsumeIntegral<uint16_t>(), secure);
    Check(name.starts_with("__Host-") == secure, "the cookie's name does not say it is secure");
    const std::string junk = in.ConsumeRandomLengthString(4096);
    CheckRead(junk, name);
    CheckSet(in, name, secure, junk);
    CheckRead(in.ConsumeRemainingBytesAsString(), name);
    return 0;
}
