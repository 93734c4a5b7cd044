// What a fuzz target checks: a broken property ends the run at once, so that
// the fuzzer keeps the input and a corpus replay fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quor::fuzz {

inline void Require(bool condition, const char* what = nullptr) {
    if (condition) return;
    if (what != nullptr) std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

}  // namespace quor::fuzz
