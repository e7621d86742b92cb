// Decimal numbers and separated fields from parameters.
//
// Input: byte 0 the separator, byte 1 the field index (0 to 15), the rest the text. A number
// read must be what a plain digit-by-digit reading gives, never above INT_MAX.
#include <climits>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorcomp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char separator = static_cast<char>(data[0]);
    const int index = data[1] % 16;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const char* t = text.c_str();

    int value = -1;
    if (quorcomp_str_num(t, &value) == 0) {
        long long expected = 0;
        for (const char* p = t; *p != '\0'; ++p) {
            FUZZ_CHECK(*p >= '0' && *p <= '9');
            expected = expected * 10 + (*p - '0');
            FUZZ_CHECK(expected <= INT_MAX);
        }
        FUZZ_CHECK(value == expected);
    }
    value = -1;
    if (quorcomp_str_sep_num(t, separator, index, &value) == 0) FUZZ_CHECK(value >= 0);
    return 0;
}
