// Assertions inside fuzz targets: a broken property must crash so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define NQ_FUZZ_CHECK(cond)                                                            \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
