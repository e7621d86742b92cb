/*
 * rtstat_int.h - what the statistics options and the statistics context
 * share inside the window layer.
 */
#ifndef RTSTAT_INT_H
#define RTSTAT_INT_H

#include <stddef.h>
#include <stdint.h>

namespace rtstat {

// Words of a "|" list are compared on at most this many characters.
constexpr size_t kWordMax = 63;

struct Word {
    const char *word;
    uint32_t bits;
};

// Records code in the calling thread's error record; -1 for the caller.
int fail(int code);
// The bits of the words of a "|" list found in words (without regard to
// case); unknown words add nothing.
uint32_t word_bits(const char *text, const Word *words, int count);
// True when the "|" list holds the word "extract".
bool is_extract(const char *text);

}  // namespace rtstat

#endif /* RTSTAT_INT_H */
