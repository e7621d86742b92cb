/*
 * Turns 16 UUID bytes into the 22-character text of a new framework identifier, and supplies the
 * identifiers' exception text and the type id's hash.
 */
#include "framework_id.h"

#include <cstdint>
#include <cstring>

namespace quor::core::fw {

namespace {
constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string encodeBase64Url(const utils::QuorUuid::Bytes& bytes) {
    std::string out;
    out.reserve(22);
    uint32_t bits = 0;  // pending bits, the oldest at the top of the lowest `count` bits
    int count = 0;
    for (uint8_t byte : bytes) {
        // Bits already written out stay above the pending ones until they shift off the top; the
        // 0x3f mask below ignores them.
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += BASE64URL[(bits >> count) & 0x3f];
        }
    }
    // 16 bytes are 128 bits: 21 characters take 126, and the last 2 move up by 4 to fill the 22nd.
    if (count > 0) out += BASE64URL[(bits << (6 - count)) & 0x3f];
    return out;
}

FrameworkId FrameworkId::newId() {
    utils::QuorUuid uuid;
    uuid.makeRandom();
    return FrameworkId(encodeBase64Url(uuid.bytes()));
}

std::string errorArgText(const FrameworkId& id) { return id.text(); }
std::string errorArgText(const BaseId& id) { return id.toString(); }

}  // namespace quor::core::fw

std::size_t std::hash<quor::core::fw::BaseId>::operator()(
    const quor::core::fw::BaseId& id) const noexcept {
    uint64_t first = 0, second = 0;
    std::memcpy(&first, id.uuid().bytes().data(), 8);
    std::memcpy(&second, id.uuid().bytes().data() + 8, 8);
    return static_cast<std::size_t>(first ^ second);
}
