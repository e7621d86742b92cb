// The status record of an instance: its instance status and the component errors of the
// current phase, each an index into the type's error list plus typed parameters.
//
// The binary form stored in the status port's "errors" column comes with the status port; for
// now the record is kept in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::core::fw {

struct QuorErrorParameter {
    enum Type : uint8_t { Int = 1, UInt = 2, Double = 3, Text = 4 };

    explicit QuorErrorParameter(int64_t value) : type(Int) { this->value.i = value; }
    explicit QuorErrorParameter(uint64_t value) : type(UInt) { this->value.u = value; }
    explicit QuorErrorParameter(double value) : type(Double) { this->value.d = value; }
    explicit QuorErrorParameter(const char* text) : type(Text), text(text ? text : "") { value.u = 0; }

    uint8_t type;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } value;
    std::string text;
};

// Index 240: an unspecified error described by its parameters; 255: no error.
inline constexpr uint8_t ERROR_INDEX_UNSPECIFIED = 240;
inline constexpr uint8_t ERROR_INDEX_NONE = 255;
// At most this many errors fit one record (its count is one byte).
inline constexpr std::size_t MAX_STATUS_ERRORS = 255;

struct QuorError {
    uint8_t index = ERROR_INDEX_NONE;
    std::vector<QuorErrorParameter> parameters;
};

class QuorStatus {
public:
    virtual void addError(const QuorError& error) = 0;
    virtual void addError(QuorError&& error) = 0;
    virtual void clear() = 0;
    virtual ~QuorStatus() = default;
};

// Not synchronised: one thread fills, registers and clears a record at a time.
class QuorStatusImpl : public QuorStatus {
public:
    // Errors beyond MAX_STATUS_ERRORS are dropped.
    void addError(const QuorError& error) override;
    void addError(QuorError&& error) override;
    // Errors, counters and the instance status.
    void clear() override;

    std::optional<uint64_t> totalEmissionCount;
    std::optional<uint64_t> totalEmissionBytes;
    std::optional<uint64_t> totalReceivedCount;
    std::optional<uint64_t> totalReceivedBytes;
    int32_t instanceStatus = 0;
    std::vector<QuorError> errors;
};

}  // namespace quor::core::fw
