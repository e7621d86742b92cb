// A 16-byte UUID with its 36-character lower-case text form; component types are named by one.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quor::core::utils {

class QuorUuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    QuorUuid() = default;
    explicit QuorUuid(const Bytes& bytes) : bytes_(bytes) {}
    // Exactly 36 characters, hex digits of either case, hyphens at 9, 14, 19 and 24;
    // anything else throws QuorException CORE_INVALID_UUID_STRING_FORMAT with the text.
    explicit QuorUuid(const char* text);
    explicit QuorUuid(const std::string& text) : QuorUuid(text.c_str()) {}

    std::string toString() const;
    void makeRandom();

    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const QuorUuid& a, const QuorUuid& b) { return a.bytes_ == b.bytes_; }
    // A text that does not parse compares unequal; the parse error never leaves the operator.
    friend bool operator==(const QuorUuid& a, const char* text);
    friend bool operator==(const QuorUuid& a, const std::string& text) { return a == text.c_str(); }

private:
    Bytes bytes_{};
};

}  // namespace quor::core::utils
