// FuzzCheck.h - what the fuzz targets share: a check that stops the run with a message, so a
// broken property counts as a crash and its input is kept.
#pragma once

#include <cstdio>
#include <cstdlib>

#define MD_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
