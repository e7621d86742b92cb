// A request's text from any client, as the connection hub gathered it, read for the query it
// asks on the hub's waiting thread: the reading stays within the text, and a key it gives is the
// key of the query the body names (a key of decimal digits).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbquery_costly.h"

namespace {

void check(std::string_view request) {
    const std::string key = quor::core::component::costlyKeyOf(request);
    for (char c : key)
        if (c < '0' || c > '9') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    // The same bytes as the body of a query request, where a key is most often given.
    check("POST /dbquery HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(text));
    return 0;
}
