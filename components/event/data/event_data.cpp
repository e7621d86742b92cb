/*
 * Checks the ignore time against its upper limit before storing it, so a refused value leaves the
 * earlier one unchanged.
 */
#include "event_data.h"

#include <stdexcept>
#include <string>

namespace corvantaquor::component::standard::event {

void EventData::set_ignore_event_sec(unsigned int seconds) {
    // The limit itself is accepted: 86400 is stored, 86401 throws.
    if (seconds > EVENT_LIMIT_MAX_SECONDS)
        throw std::range_error("event_ignore_time is out of range.(max:" + std::to_string(EVENT_LIMIT_MAX_SECONDS) +
                               ")");
    ignore_event_sec_ = seconds;
}

}  // namespace corvantaquor::component::standard::event
