// The emitter's parameter check and reader: any text premain may be given is checked, parsed
// with json-c and read key by key; no value of any JSON type may reach json-c's type assertions,
// what is kept stays within the context's bounds, and what the check lets through is read as
// it was given.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "emitter_file.h"
#include "fuzz_check.h"
#include "quorcomp_json_c.h"

namespace file = corvantaquor::component::standard::emitters::file;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool refused = file::check_config(text).has_value();
    json_object* root = quorcomp::parse_json_c(text.c_str());
    if (root == nullptr) return 0;
    file::CONTEXT context;
    const bool accepted = file::read_config(root, context);
    json_object_put(root);
    FUZZ_CHECK(std::strlen(context.section) <= file::SECTION_MAX);
    FUZZ_CHECK(std::strlen(context.output_dir) <= file::OUTPUT_DIR_MAX);
    FUZZ_CHECK(context.timezone == file::TZ_UTC || context.timezone == file::TZ_LOCAL);
    FUZZ_CHECK(accepted || context.output_dir[0] == '\0');
    if (refused) return 0;
    FUZZ_CHECK(accepted);
    FUZZ_CHECK(context.output_dir[0] != '\0');
    FUZZ_CHECK(context.keep_hour >= 0);
    FUZZ_CHECK(context.file_delete_interval == 0 || context.file_delete_interval >= file::FILE_DELETE_INTERVAL_MIN);
    return 0;
}
