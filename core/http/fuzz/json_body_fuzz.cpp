// Fuzz target of the control interface's body reader. The input is a request body. Reading
// may fail only with the depth refusal (400, error 142, exactly when the measure finds a level
// past the limit), the count refusal (413, error 142, when the count of values passes its
// limit and the depth does not) or the JSON library's own exceptions (a parse error, or out_of_range for a
// number past a double's range; the interface answers both 400, error 142); a body that reads
// is written back as an answer would be and reads again to the same value.
#include <stdint.h>
#include <stddef.h>

#include <string_view>

#include "core_interface_exception.h"
#include "core_interface_frame.h"
#include "fuzz_check.h"
#include "json_body_reader.h"

using namespace quor::core::interface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Every value counted, however deep: a body both too deep and holding too many is refused
    // as too deep.
    const bool tooMany = measureJsonText(body, SIZE_MAX).values > JSON_BODY_MAX_VALUES;
    const bool tooDeep = findExcessNesting(body, JSON_BODY_MAX_DEPTH) != std::string_view::npos;
    nlohmann::json value;
    try {
        value = parseJsonBody(body);
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(tooMany || tooDeep);
        FUZZ_CHECK(e.getHttpStatus() == (tooDeep ? 400 : 413) &&
                   e.getErrorId() == quor::core::ErrorId::API_JSON_PARSE_ERROR);
        return 0;
    } catch (const nlohmann::json::parse_error&) {
        FUZZ_CHECK(!tooDeep && !tooMany);
        return 0;
    } catch (const nlohmann::json::out_of_range& e) {
        FUZZ_CHECK(!tooDeep && !tooMany && e.id == 406);
        return 0;
    }
    FUZZ_CHECK(!tooDeep && !tooMany);
    std::string answer = dumpAnswer(value);
    FUZZ_CHECK(findExcessNesting(answer, JSON_BODY_MAX_DEPTH) == std::string_view::npos);
    FUZZ_CHECK(parseJsonBody(answer) == value);
    return 0;
}
