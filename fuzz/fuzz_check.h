#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target asserts: on failure, says which and aborts so
// libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)
