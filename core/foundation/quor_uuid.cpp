/*
 * Converts UUIDs between 16 raw bytes and 36-character text through libuuid; the throwing
 * constructor and the text comparison share one parser, so both accept exactly the same texts.
 */
#include "quor_uuid.h"

#include <uuid/uuid.h>

#include <cstring>

#include "quor_exception.h"

namespace quor::core::utils {

namespace {
constexpr size_t kTextLength = 36;

bool parse(const char* text, QuorUuid::Bytes& out) {
    if (text == nullptr || std::strlen(text) != kTextLength) return false;
    uuid_t raw;
    if (uuid_parse(text, raw) != 0) return false;
    std::memcpy(out.data(), raw, out.size());
    return true;
}
}  // namespace

QuorUuid::QuorUuid(const char* text) {
    // A null text is reported as an empty argument, because a std::string cannot be built from
    // null.
    if (!parse(text, bytes_)) throw QuorException(ErrorId::CORE_INVALID_UUID_STRING_FORMAT, text ? text : "");
}

std::string QuorUuid::toString() const {
    // One byte more for the terminating zero that uuid_unparse_lower writes.
    char text[kTextLength + 1];
    uuid_unparse_lower(bytes_.data(), text);
    return std::string(text, kTextLength);
}

void QuorUuid::makeRandom() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(bytes_.data(), raw, bytes_.size());
}

bool operator==(const QuorUuid& a, const char* text) {
    QuorUuid::Bytes parsed{};
    return parse(text, parsed) && parsed == a.bytes_;
}

}  // namespace quor::core::utils
