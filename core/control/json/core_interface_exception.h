// The one failure of the control service's operations: a core exception with the HTTP status
// the HTTP interface answers with, and optional extended information (a record's JSON) that
// the answer's body carries beside the catalogue's code, message and arguments.
#pragma once

#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::interface {

class CoreInterfaceException : public QuorException {
public:
    // The catalogue row and its arguments exactly as for QuorException; the extended
    // information starts as null.
    template <typename... Args>
    CoreInterfaceException(int32_t httpStatus, ErrorId id, const Args&... args)
        : QuorException(id, args...), httpStatus_(httpStatus) {}
    CoreInterfaceException(const CoreInterfaceException&) = default;
    CoreInterfaceException(CoreInterfaceException&&) = default;
    CoreInterfaceException& operator=(const CoreInterfaceException&) = default;
    CoreInterfaceException& operator=(CoreInterfaceException&&) = default;
    ~CoreInterfaceException() override;

    int32_t getHttpStatus() const { return httpStatus_; }
    const nlohmann::json& getExtendedInfo() const { return extendedInfo_; }

    // Replaces the extended information with the record's JSON. A conversion that throws is
    // logged and leaves the previous value: this runs while an error answer is being built,
    // where a second failure would lose the first.
    template <typename Record>
    void setExtendedInfo(const Record& record) noexcept {
        try {
            nlohmann::json converted = record;
            extendedInfo_ = std::move(converted);
        } catch (const std::exception& e) {
            writeLog(Level::ERROR, e);
        } catch (...) {
            writeLog(Level::ERROR, "extended information of an API error could not be converted");
        }
    }

private:
    int32_t httpStatus_;
    nlohmann::json extendedInfo_;
};

}  // namespace quor::core::interface
