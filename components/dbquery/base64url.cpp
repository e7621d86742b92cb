/*
 * Converts between bytes and base64url text through one alphabet, from which the reverse table is
 * built at compile time. Decoding settles padding, length and capacity before it writes, then
 * gathers six bits per symbol and emits a byte whenever eight are ready. Encoding takes three
 * bytes at a time and ends with a shorter, unpadded group.
 */
#include "base64url.h"

#include <array>

namespace quor::core::utils {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t NOT_A_SYMBOL = 0xff;

constexpr std::array<uint8_t, 256> makeValues() {
    std::array<uint8_t, 256> values{};
    for (uint8_t& v : values) v = NOT_A_SYMBOL;
    for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(ALPHABET[i])] = i;
    return values;
}
constexpr std::array<uint8_t, 256> VALUES = makeValues();

}  // namespace

std::optional<std::size_t> base64urlDecode(std::string_view text, uint8_t* out, std::size_t capacity) {
    // Padding only at the end, at most two, and only to complete the last group of four.
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const std::size_t padding = text.size() - symbols;
    if (padding > 2) return std::nullopt;
    // "xx==" passes: 4 characters, 2 symbols, 2 + 2 = 4. "xxx==" fails because its length is 5.
    if (padding > 0 && (text.size() % 4 != 0 || symbols % 4 + padding != 4)) return std::nullopt;
    if (symbols % 4 == 1) return std::nullopt;  // six bits make no byte
    // Six symbols give 3 * 1 + (2 - 1) = 4 bytes.
    const std::size_t size = 3 * (symbols / 4) + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
    if (size > capacity) return std::nullopt;

    std::size_t written = 0;
    uint32_t bits = 0;
    int pending = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const uint8_t value = VALUES[static_cast<uint8_t>(text[i])];
        // Found only while decoding, so out may already hold the bytes of earlier symbols.
        if (value == NOT_A_SYMBOL) return std::nullopt;
        bits = (bits << 6) | value;
        pending += 6;
        // Over a group of four, pending reaches 6, 12, 10 and 8, leaving 6, 4, 2 and 0 bits.
        if (pending >= 8) {
            pending -= 8;
            out[written++] = static_cast<uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    return written;
}

std::string base64urlEncode(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    // Rounds up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += ALPHABET[(group >> shift) & 63];
    }
    // The missing low bytes count as zero bits; one byte left makes two symbols, two make three.
    if (const std::size_t rest = size - i; rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        if (rest == 2) text += ALPHABET[(group >> 6) & 63];
    }
    return text;
}

}  // namespace quor::core::utils
