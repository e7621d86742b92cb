// name=value lists from component parameters and PLC settings.
//
// Input: byte 0 is the separator, bytes 1 and 2 the name and value lengths (0 to 31, so the
// refused 0 is reached), the rest the text. Every item is read into buffers of exactly
// length + 1 bytes (the sanitizer catches a byte more); each call must move forward inside the
// text and fill at most length characters.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorcomp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const char separator = static_cast<char>(data[0]);
    const int nameLen = data[1] % 32, valueLen = data[2] % 32;
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::vector<char> name(static_cast<size_t>(nameLen) + 1), value(static_cast<size_t>(valueLen) + 1);
    const char* begin = text.c_str();
    const char* end = begin + strlen(begin);
    for (const char* p = begin;;) {
        const char* next = quorcomp_str_getpar(p, name.data(), nameLen, value.data(), valueLen, separator);
        if (next == nullptr) break;
        FUZZ_CHECK(next > p && next <= end);
        FUZZ_CHECK(strlen(name.data()) <= static_cast<size_t>(nameLen));
        FUZZ_CHECK(strlen(value.data()) <= static_cast<size_t>(valueLen));
        p = next;
    }
    return 0;
}
