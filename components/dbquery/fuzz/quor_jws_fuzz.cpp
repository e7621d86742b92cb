// A token from any client: construction and every check under a fixed secret. Only the core's
// exceptions (22 to 25) may leave; anything else escaping, or a read or write outside a buffer,
// is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quor_exception.h"
#include "quor_jws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string SECRET = "fuzz secret";
    static const std::vector<std::string> NAMES = {"reader", ""};
    try {
        quor::core::utils::QuorJws token(std::string(reinterpret_cast<const char*>(data), size));
        const int result = token.validate(SECRET, NAMES);
        if (result < 0 || result > 4) __builtin_trap();
    } catch (const quor::core::QuorException&) {
    }
    return 0;
}
