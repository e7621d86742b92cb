// The JSON serializer's parameter reader: any text premain may be given is parsed with json-c and
// read key by key; no value of any JSON type may reach json-c's type assertions.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "serializer_json.h"

namespace json = corvantaquor::component::standard::serializer::json;
namespace commons = corvantaquor::component::standard::serializer::commons;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_object* root = json_tokener_parse(text.c_str());
    if (root == nullptr) return 0;
    commons::BASE_CONFIG base;
    json::CONFIG config;
    json::ConfigTexts texts;
    json::read_config(root, base, config, texts);
    json_object_put(root);
    return 0;
}
