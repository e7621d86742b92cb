// The saved read position of a component ("last_search_time") and the data type labels.
//
// "last_search_time" in the instance's running information:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       8     nanosecond time stamp of the last value handled, host byte order
//
// Only quorcomp_set_last_search_time writes it, always 8 bytes; anything shorter found there
// (a cut or foreign file) reads as 0, so the component starts from now instead of reading past
// the data.
#include <string.h>

#include "quorcomp_common.h"

namespace {

constexpr const char* LAST_SEARCH_TIME_KEY = "last_search_time";

constexpr const char* TYPE_LABELS[] = {
    "QUOR_TYPE_NONE",      "QUOR_TYPE_BOOLEAN",  "QUOR_TYPE_INT8",      "QUOR_TYPE_INT16",
    "QUOR_TYPE_INT32",     "QUOR_TYPE_INT64",    "QUOR_TYPE_UINT8",     "QUOR_TYPE_UINT16",
    "QUOR_TYPE_UINT32",    "QUOR_TYPE_UINT64",   "QUOR_TYPE_FLOAT",     "QUOR_TYPE_DOUBLE",
    "QUOR_TYPE_TIMESTAMP", "QUOR_TYPE_STRING",   "QUOR_TYPE_BINARY",    "QUOR_TYPE_COMPLEX",
    "QUOR_TYPE_FILE",      "QUOR_TYPE_JSON",     "QUOR_TYPE_BSON",      "QUOR_TYPE_MESSAGEPACK",
    "QUOR_TYPE_COMPONENT_STATUS"};
static_assert(sizeof TYPE_LABELS / sizeof TYPE_LABELS[0] == QUOR_TYPE_COMPONENT_STATUS + 1);

}  // namespace

extern "C" {

void quorcomp_set_last_search_time(QUOR_COMPONENT component, const uint64_t* time) {
    if (time == nullptr) return;
    quor_component_save_running_info(component, LAST_SEARCH_TIME_KEY, time, sizeof *time);
    // Saved after each block a serializer or the file emitter reads, several times a second.
    quor_log(QUOR_LOG_LEVEL_DEBUG, "save time:%lu", static_cast<unsigned long>(*time));
}

uint64_t quorcomp_get_last_search_time(QUOR_COMPONENT component) {
    size_t size = 0;
    const void* data = quor_component_load_running_info(component, LAST_SEARCH_TIME_KEY, &size);
    if (data == nullptr) return 0;
    uint64_t time = 0;
    if (size < sizeof time) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "stored %s holds %zu bytes, not %zu: read as 0", LAST_SEARCH_TIME_KEY,
                 size, sizeof time);
        return 0;
    }
    memcpy(&time, data, sizeof time);
    quor_log(QUOR_LOG_LEVEL_INFO, "load time:%lu", static_cast<unsigned long>(time));
    return time;
}

const char* quorcomp_quortype_to_label(unsigned int type) {
    return type < sizeof TYPE_LABELS / sizeof TYPE_LABELS[0] ? TYPE_LABELS[type] : nullptr;
}

}  // extern "C"
