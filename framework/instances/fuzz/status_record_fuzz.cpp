// Stored status values, as the control service and the component interfaces decode them.
//
// Input: the value's bytes. Decoding either fails with QuorException 93 or gives a record
// that serialises (without a limit) back to a value that decodes to the same record and
// serialises to the same bytes again; with the 4096-byte limit the result never exceeds it and
// still decodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "quor_status.h"

using quor::core::QuorException;
using quor::core::fw::QuorStatusImpl;

namespace {

bool sameRecord(const QuorStatusImpl& a, const QuorStatusImpl& b) {
    if (static_cast<uint8_t>(a.instanceStatus) != static_cast<uint8_t>(b.instanceStatus)) return false;
    if (a.errors.size() != b.errors.size()) return false;
    for (std::size_t k = 0; k < a.errors.size(); k++) {
        const auto& x = a.errors[k];
        const auto& y = b.errors[k];
        if (x.index != y.index || x.parameters.size() != y.parameters.size()) return false;
        for (std::size_t p = 0; p < x.parameters.size(); p++) {
            if (x.parameters[p].type != y.parameters[p].type || x.parameters[p].text != y.parameters[p].text)
                return false;
            if (std::memcmp(&x.parameters[p].value, &y.parameters[p].value, 8) != 0) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorStatusImpl record;
    try {
        record = QuorStatusImpl::deserialize(data, size);
    } catch (const QuorException& e) {
        FUZZ_CHECK(e.getCode() == 0x0300001cu);
        return 0;
    }
    std::vector<uint8_t> once;
    FUZZ_CHECK(record.serialize(once, 0));
    QuorStatusImpl again = QuorStatusImpl::deserialize(once.data(), once.size());
    FUZZ_CHECK(sameRecord(record, again));
    std::vector<uint8_t> twice;
    again.serialize(twice, 0);
    FUZZ_CHECK(once == twice);

    std::vector<uint8_t> limited;
    record.serialize(limited, 4096);
    FUZZ_CHECK(limited.size() <= 4096);
    FUZZ_CHECK(QuorStatusImpl::deserialize(limited.data(), limited.size()).errors.size() == limited[1]);
    return 0;
}
