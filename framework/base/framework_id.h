// Identifiers of the framework: FrameworkId names an instance or a flowlink, BaseId a component
// type.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "quor_uuid.h"

namespace quor::core::fw {

// Any text a client chooses; equality and hash are the text's. Identifiers the framework makes
// are 22 characters of unpadded base64url over a random version 4 UUID.
class FrameworkId {
public:
    FrameworkId() = default;
    explicit FrameworkId(std::string text) : text_(std::move(text)) {}

    static FrameworkId newId();

    const std::string& text() const { return text_; }
    bool operator==(const FrameworkId&) const = default;

private:
    std::string text_;
};

// The 16 bytes of the type's UUID; written as its 36-character lower-case text.
class BaseId {
public:
    BaseId() = default;
    explicit BaseId(const utils::QuorUuid& uuid) : uuid_(uuid) {}
    // Throws QuorException 12 for a malformed text.
    explicit BaseId(const std::string& text) : uuid_(text) {}

    const utils::QuorUuid& uuid() const { return uuid_; }
    std::string toString() const { return uuid_.toString(); }
    bool operator==(const BaseId& other) const { return uuid_ == other.uuid_; }

private:
    utils::QuorUuid uuid_;
};

// 22 characters: the 16 bytes in base64url, most significant bits first, without padding.
std::string encodeBase64Url(const utils::QuorUuid::Bytes& bytes);

// Exception arguments: an identifier is written as its text.
std::string errorArgText(const FrameworkId& id);
std::string errorArgText(const BaseId& id);

}  // namespace quor::core::fw

template <>
struct std::hash<quor::core::fw::FrameworkId> {
    std::size_t operator()(const quor::core::fw::FrameworkId& id) const noexcept {
        return std::hash<std::string>()(id.text());
    }
};

// The exclusive or of the two 8-byte halves, each read in the machine's byte order.
template <>
struct std::hash<quor::core::fw::BaseId> {
    std::size_t operator()(const quor::core::fw::BaseId& id) const noexcept;
};
