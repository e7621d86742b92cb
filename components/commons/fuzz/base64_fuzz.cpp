// Base64 texts from outside (stored values, parameters).
//
// Input: the text. It is decoded into a buffer of exactly the size the length function gives
// (the sanitizer catches a byte more); the count must follow from the alphabet run, and the
// decoded bytes must encode and decode back to themselves.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorcomp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int room = quorcomp_str_base64_decode_length(text.c_str());
    FUZZ_CHECK(room >= 1);
    std::vector<unsigned char> decoded(static_cast<size_t>(room));
    const int n = quorcomp_str_base64_decode(decoded.data(), text.c_str());
    FUZZ_CHECK(n >= 0 && n < room);
    FUZZ_CHECK(decoded[static_cast<size_t>(n)] == 0);

    size_t run = strspn(text.c_str(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const int tail[] = {0, 0, 1, 2};
    FUZZ_CHECK(static_cast<size_t>(n) == run / 4 * 3 + static_cast<size_t>(tail[run % 4]));

    std::vector<char> encoded(static_cast<size_t>(quorcomp_str_base64_encode_length(n)));
    FUZZ_CHECK(quorcomp_str_base64_encode(encoded.data(), decoded.data(), n) == static_cast<int>(encoded.size()));
    std::vector<unsigned char> again(static_cast<size_t>(quorcomp_str_base64_decode_length(encoded.data())));
    FUZZ_CHECK(quorcomp_str_base64_decode(again.data(), encoded.data()) == n);
    FUZZ_CHECK(memcmp(again.data(), decoded.data(), static_cast<size_t>(n)) == 0);
    return 0;
}
