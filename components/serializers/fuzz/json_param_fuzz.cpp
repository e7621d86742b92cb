// The JSON serializer's parameter check and reader, as premain runs them: any text is checked
// against the type's table, and whatever the check lets through is parsed with json-c and read
// key by key; the reading keeps every number the check took, and no value of any JSON type may
// reach json-c's type assertions (the reader alone is run on what the check refuses, too).
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "serializer_plugin.h"
#include "serializer_json.h"

namespace json = corvantaquor::component::standard::serializer::json;
namespace commons = corvantaquor::component::standard::serializer::commons;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool refused = commons::check_parameter(text, quorcomp::params::tables::json_serializer()).has_value();
    json_object* root = quorcomp::parse_json_c(text.c_str());
    if (root == nullptr) return 0;
    commons::BASE_CONFIG base;
    json::CONFIG config;
    json::ConfigTexts texts;
    json::read_config(root, base, config, texts);
    json_object_put(root);
    if (refused) return 0;
    const nlohmann::json taken = nlohmann::json::parse(text);
    FUZZ_CHECK(base.float_digits == taken.value("float_digits", 3));
    FUZZ_CHECK(base.change_cnt == taken.value("change_count", 1u));
    FUZZ_CHECK(base.max_size_kb == taken.value("max_size", 96u));
    return 0;
}
