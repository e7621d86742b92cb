// The status record of an instance: its instance status, the component errors of the current
// phase (each an index into the type's error list plus typed parameters) and four optional
// throughput counters, and its binary form, one value of the status port's "errors" column.
//
// Status record (all numbers little-endian):
//   OFFSET  SIZE  DESCRIPTION
//   0       1     instance status (low byte)
//   1       1     n: error entries that follow (0..255)
//   2       ...   n error entries, back to back
//
// Error entry:
//   OFFSET  SIZE  DESCRIPTION
//   0       1     error index (240 unspecified, 255 none)
//   1       1     L: bytes of this entry after this byte
//   2       L     parameters, in order
//
// Parameter: a type byte, then its payload:
//   TYPE    PAYLOAD
//   1       8 bytes, signed 64-bit
//   2       8 bytes, unsigned 64-bit
//   3       8 bytes, IEEE 754 double
//   4       1 byte T = text length + 1, then T bytes: the text and its NUL
//   0       none; ends the entry's parameter list
//   other   none
//
// Example: Running, one error of index 3 with the parameters 5 (signed) and "ab":
//   01 01 03 0E 01 05 00 00 00 00 00 00 00 04 03 61 62 00
//
// Invariant: L is the true length of the entry. L and T are single bytes, so serialize writes
// the parameters while they fit in 255 bytes, cuts a text to the room left (its NUL always
// written, so T <= 255) and drops the parameters after one that no longer fits; an over-long
// error can never shift the entries that follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "component_base.h"
#include "quor_exception.h"

namespace quor::core::fw {

struct QuorErrorParameter {
    enum Type : uint8_t { End = 0, Int = 1, UInt = 2, Double = 3, Text = 4 };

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
// Bytes of parameters one entry can describe (its length is one byte).
inline constexpr std::size_t MAX_ERROR_ENTRY_PARAMETER_BYTES = 255;

struct QuorError {
    uint8_t index = ERROR_INDEX_NONE;
    std::vector<QuorErrorParameter> parameters;
    // How often the same error (index and parameters) was added to its record. Above 1 it is
    // written as one more parameter, an unsigned count after the error's own; decoded, it is
    // that last parameter again.
    uint64_t repeats = 1;

    // "$INVALID_ERROR" (255), "$UNSPECIFIED_ERROR" (240), the id of the first declared error
    // type of that number, else the index in decimal.
    std::string getErrorName(const std::vector<ComponentErrorType>& types) const;
    // Appends the entry; see the invariant above.
    void serialize(std::vector<uint8_t>& out) const;
    // The same index and the same parameters (numbers bit for bit); the repeats do not count.
    bool sameAs(const QuorError& other) const;
    // One entry; a read past the input or past the entry's own length throws QuorException 93.
    static QuorError deserialize(std::istream& in);

    // Index 240 with the exception's code (unsigned), system and database error numbers
    // (signed) and its message (without arguments).
    static QuorError makeUnspecifiedError(const QuorException& e);
    template <typename... Args>
    static QuorError makeUnspecifiedError(ErrorId id, const Args&... args) {
        return makeUnspecifiedError(QuorException(id, args...));
    }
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
    // A component failing value after value adds the same error each time: it is held once with
    // its repeats counted, so the record keeps room for other errors and stays small.
    void addOrCountError(QuorError&& error);
    // Errors and counters; the instance status stays.
    void clear() override;

    // Appends the record. With a limit (0: none), entries are written while the whole stays
    // within limit bytes; false when some were left out (the count byte counts those kept).
    bool serialize(std::vector<uint8_t>& out, std::size_t limit) const;
    // One record; the counters stay unset. Cut or damaged input throws QuorException 93.
    static QuorStatusImpl deserialize(std::istream& in);
    // The same over bytes in memory, which must all belong to the record.
    static QuorStatusImpl deserialize(const void* data, std::size_t size);

    std::optional<uint64_t> totalEmissionCount;
    std::optional<uint64_t> totalEmissionBytes;
    std::optional<uint64_t> totalReceivedCount;
    std::optional<uint64_t> totalReceivedBytes;
    int32_t instanceStatus = 0;
    std::vector<QuorError> errors;
};

}  // namespace quor::core::fw
