// The one out-of-line piece of the record walk (collector_compute_walk.h): its ERROR line.
#include "collector_compute_walk.h"

namespace corvantaquor::component::standard::compute::walk_detail {

void log_misfit(uint32_t size, size_t position, size_t buffer_size) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "record of %u bytes at %lu does not fit the read block of %lu bytes", size,
             static_cast<unsigned long>(position), static_cast<unsigned long>(buffer_size));
}

}  // namespace corvantaquor::component::standard::compute::walk_detail
