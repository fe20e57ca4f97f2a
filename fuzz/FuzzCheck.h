#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property is a finding: report it and stop so libFuzzer keeps the input.
#define VELTO_FUZZ_CHECK(condition)                                                              \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)
