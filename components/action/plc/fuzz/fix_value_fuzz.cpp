// parse_fix_value over any text for every register type (the fixed value arrives over HTTP):
// the first byte picks the type (0 to 13, so the codes without a type are tried too), the
// second the count (1 to 4), the rest is the text. A text is refused as parse_write_value, or
// every element of the buffer holds the same value and nothing is written past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "plc_write_action_thread.h"

namespace base = corvantaquor::component::standard::commons::plc;
namespace action = corvantaquor::component::standard::action::commons::plc;

namespace {

constexpr size_t GUARD = 16;
constexpr unsigned char GUARD_BYTE = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int dtype = data[0] % 14;
    const int count = data[1] % 4 + 1;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text = text.c_str();  // the parameter is a C string: it ends at the first zero
    std::string address = "100";
    base::wreg_t wreg{};
    wreg.address_text = address.data();
    wreg.address = address.data();
    wreg.dtype = dtype;
    wreg.dtype_size = action::PlcWriteActionThread::dtype_element_size(dtype);
    wreg.count = count;
    wreg.fix_value = text.data();
    const size_t bytes = dtype == base::DT_STR ? text.size() + 1
                                               : static_cast<size_t>(count) * static_cast<size_t>(wreg.dtype_size);
    std::vector<unsigned char> buf(bytes + GUARD, GUARD_BYTE);
    try {
        action::PlcWriteActionThread::parse_fix_value(&wreg, buf.data());
    } catch (base::PlcRegisterException& e) {
        FUZZ_CHECK(e.info.error_type == base::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE);
        FUZZ_CHECK(e.info.kind == base::PLC_REGISTER_KIND_WRITE);
        return 0;
    }
    FUZZ_CHECK(dtype >= base::DT_BOOL && dtype <= base::DT_STR);
    for (size_t i = bytes; i < buf.size(); ++i) FUZZ_CHECK(buf[i] == GUARD_BYTE);
    if (dtype == base::DT_STR) {
        FUZZ_CHECK(std::memcmp(buf.data(), text.c_str(), text.size() + 1) == 0);
        return 0;
    }
    const size_t element = static_cast<size_t>(wreg.dtype_size);
    for (int i = 1; i < count; ++i) FUZZ_CHECK(std::memcmp(buf.data(), buf.data() + element * i, element) == 0);
    if (dtype == base::DT_BOOL) FUZZ_CHECK(buf[0] <= 1);
    return 0;
}
