// base64url text from any client: the decoder stays within its buffer, and what it accepts
// encodes back to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quor::core::utils;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    uint8_t bytes[64];
    const std::optional<std::size_t> decoded = base64urlDecode(text, bytes, sizeof bytes);
    if (!decoded) return 0;
    if (*decoded > sizeof bytes || *decoded > base64urlRoom(size)) __builtin_trap();
    uint8_t again[64];
    const std::optional<std::size_t> back = base64urlDecode(base64urlEncode(bytes, *decoded), again, sizeof again);
    if (!back || *back != *decoded || std::memcmp(bytes, again, *back) != 0) __builtin_trap();
    return 0;
}
