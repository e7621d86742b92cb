/*
 * Holds an event's active flag and times, and measures the time-out and the ignore time from the
 * last start detection.
 */
#include "event_trigger.h"

#include <stdexcept>
#include <string>

namespace corvantaquor::component::standard::event {

namespace {

void checkLimit(unsigned int seconds, const char* name) {
    if (seconds > EVENT_LIMIT_MAX_SECONDS)
        throw std::range_error(std::string(name) + " is out of range.(max:" + std::to_string(EVENT_LIMIT_MAX_SECONDS) +
                               ")");
}

}  // namespace

void EventTrigger::set_ignore_event_sec(unsigned int seconds) {
    // Throws before the assignment, so a refused value leaves the earlier limit in place.
    checkLimit(seconds, "event_ignore_time");
    ignore_event_sec_ = seconds;
}

// The text names the parameter, which is given in minutes, although the value is in seconds.
void EventTrigger::set_basic_recording_sec(unsigned int seconds) {
    checkLimit(seconds, "basic_record_time");
    basic_recording_sec_ = seconds;
}

void EventTrigger::update_state(bool start, quor_time_t time) {
    if (start) {
        // Must read active_ before it is overwritten below: repeated starts keep the first start
        // time.
        if (!active_) event_start_time_ = time;
        last_detection_time_ = time;
    } else {
        event_start_time_ = 0;
    }
    active_ = start;
}

bool EventTrigger::is_timeout(quor_time_t now) const {
    if (!active_ || now < last_detection_time_) return false;
    // Strictly more: at a limit of 60 s, exactly 60 s does not end the event yet.
    return now - last_detection_time_ > basic_recording_sec_ * NANOSECONDS_PER_SECOND;
}

bool EventTrigger::is_ignored(quor_time_t t) const {
    const uint64_t ignore = ignore_event_ns();
    if (ignore == 0) return false;
    // With 120 s and a last start at 5 s, 60 s is ignored (55 < 120), 125 s is not.
    return t < last_detection_time_ || t - last_detection_time_ < ignore;
}

}  // namespace corvantaquor::component::standard::event
