// base64url (the URL-safe alphabet "A-Z a-z 0-9 - _") as the token check needs it: a decoder
// bounded by the caller's buffer and an unpadded encoder for the tokens the tests and the
// benchmark sign.
//
// Accepted text: symbols of the alphabet, optionally followed by "=" padding that completes
// the last group of four ("xx==", "xxx="). Refused: any other symbol, a "=" anywhere else, a
// last group of a single symbol, and text whose bytes do not fit the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::core::utils {

// The bytes n characters can carry, from the length alone (padding counted as symbols):
// 3 * (n / 4) + (3 * (n % 4)) / 4.
constexpr std::size_t base64urlRoom(std::size_t n) { return 3 * (n / 4) + (3 * (n % 4)) / 4; }

// Decodes text into out[0, capacity); the number of bytes written, or nullopt when the text is
// not base64url or its bytes would not fit (nothing beyond capacity is ever written).
std::optional<std::size_t> base64urlDecode(std::string_view text, uint8_t* out, std::size_t capacity);

// Unpadded base64url of the bytes.
std::string base64urlEncode(const void* data, std::size_t size);

}  // namespace quor::core::utils
