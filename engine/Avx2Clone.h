#pragma once
// KAVEL_AVX2_CLONE before a function that spends its time in loops over samples: it is built a second
// time for AVX2 and the loader picks the build the processor runs, so those loops go eight samples at
// a time and vector steps take three operands. FMA stays off: every sum rounds as in the plain build,
// so the two builds give the same samples. Sanitized builds keep one plain build: the loader runs the
// picking resolver before the thread sanitizer's runtime is up, and its instrumented entry crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)                              \
    && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define KAVEL_AVX2_CLONE __attribute__ ((target_clones ("avx2", "default")))
#else
#define KAVEL_AVX2_CLONE
#endif
