// How a fuzz target reports a property that does not hold: the property's words on standard
// error, then abort, which libFuzzer records as a finding together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

inline void Check(bool ok, const char* what) {
    if (!ok) Finding(what);
}
