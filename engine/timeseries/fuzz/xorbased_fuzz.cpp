/*
 * Fuzz target of the XOR coded doubles that compressed columns keep in
 * memory and in data files. The first two bytes (little-endian) give the
 * value count (below 4096), the rest is the coded stream.
 *
 * Decoding either fails with an error recorded or yields the values
 * without reading past the stream; values that decoded code again into a
 * stream that decodes to the same bits.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "eci_error.h"
#include "xorbased.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    int32_t count = (int32_t)((data[0] | data[1] << 8) & 0xFFF);
    // A copy of exactly the stream, so that a read past it is caught.
    size_t n = size - 2;
    uint8_t *coded = (uint8_t *)malloc(n ? n : 1);
    if (n) memcpy(coded, data + 2, n);
    std::vector<double> vals((size_t)count + 1);
    int64_t used = eci_xor_dec_dbl(coded, n, vals.data(), count);
    free(coded);
    if (used < 0) {
        eci_error_clear_all();
        return 0;
    }
    if (used > (int64_t)n * 8) abort();
    if (count < 2) return 0;

    std::vector<uint8_t> again((size_t)count * 8 + 64);
    int64_t bits = eci_xor_enc_dbl(vals.data(), count, again.data(), again.size());
    if (bits < 0) abort();
    std::vector<double> back((size_t)count);
    if (eci_xor_dec_dbl(again.data(), (size_t)(bits + 7) / 8, back.data(), count) != bits) abort();
    if (memcmp(back.data(), vals.data(), (size_t)count * 8) != 0) abort();
    return 0;
}
