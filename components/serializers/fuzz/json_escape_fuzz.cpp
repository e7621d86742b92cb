// The JSON serializer's text escaping: arbitrary bytes (values of string columns come from
// outside) are escaped, quoted and read back by json-c in strict mode with UTF-8 validation;
// the text read must equal the input with every byte that starts no UTF-8 character replaced
// by U+FFFD, as the core's JSON answers replace it.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "column_value_json.h"
#include "fuzz_check.h"
#include "serializer_json.h"

namespace json = corvantaquor::component::standard::serializer::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<char> escaped(6 * size + 1);
    const char* end = json::json_escape(text, size, escaped.data());
    FUZZ_CHECK(static_cast<size_t>(end - escaped.data()) <= 6 * size);
    const std::string quoted = "\"" + std::string(escaped.data(), static_cast<size_t>(end - escaped.data())) + "\"";

    json_tokener* tokener = json_tokener_new();
    json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object* value = json_tokener_parse_ex(tokener, quoted.c_str(), static_cast<int>(quoted.size()));
    FUZZ_CHECK(value != nullptr && json_tokener_get_error(tokener) == json_tokener_success);
    FUZZ_CHECK(json_object_is_type(value, json_type_string));
    const std::string decoded(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    FUZZ_CHECK(decoded == quor::core::interface::validUtf8(std::string_view(text, size)));
    json_object_put(value);
    json_tokener_free(tokener);
    return 0;
}
