// FUZZ_CHECK: the one way a fuzz target reports a broken invariant. It prints the condition and
// aborts, which libFuzzer keeps as a crash and the corpus replay (fuzz_main.cpp) reports as a
// failed test.
#ifndef QUOR_FUZZ_CHECK_H
#define QUOR_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
            abort();                                                                     \
        }                                                                                \
    } while (0)

#endif  // QUOR_FUZZ_CHECK_H
