// The event state of the Event Trigger component: its limits, its start and end conditions and
// the state of the current event.
//
//     Inactive --start fires (outside the ignore time)--> Active      [update_state(true, t)]
//     Inactive --end fires (outside the ignore time)----> Inactive    [update_state(false, t)]
//     Active   --start fires---------------------------> Active      [update_state(true, t)]
//                                                          (moves the last detection time only)
//     Active   --end fires-----------------------------> Inactive    [update_state(false, t)]
//     Active   --is_timeout(now) at a tick--------------> Inactive    [update_state(false, now)]
//
// Times are nanoseconds since 1970. The conditions do not change after premain; the window
// table of the component points into the two lists, which therefore only grow before the first
// window is set. Not locked itself: the component's context lock guards it.
#pragma once

#include <cstdint>
#include <list>

#include "quorframework.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

inline constexpr unsigned int EVENT_LIMIT_MAX_SECONDS = 86400;
inline constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ULL;

class EventTrigger {
public:
    using ConditionList = std::list<TriggerCondition>;  // elements keep their address

    // Above 86400 throws std::range_error "event_ignore_time is out of range.(max:86400)".
    void set_ignore_event_sec(unsigned int seconds);
    // Above 86400 throws std::range_error "basic_record_time is out of range.(max:86400)".
    void set_basic_recording_sec(unsigned int seconds);
    unsigned int ignore_event_sec() const { return ignore_event_sec_; }
    unsigned int basic_recording_sec() const { return basic_recording_sec_; }
    uint64_t ignore_event_ns() const { return ignore_event_sec_ * NANOSECONDS_PER_SECOND; }

    // start: the event start time becomes time unless an event is active already, and the last
    // detection time becomes time. Not start: the event start time becomes 0, the last detection
    // time stays. Either way the event is active exactly when start is.
    void update_state(bool start, quor_time_t time);
    // An event is active and more than the basic recording time has passed from its last start
    // detection to now. Never while now lies before the last detection (values stamped ahead of
    // the clock): the difference would wrap around and end the event at once.
    bool is_timeout(quor_time_t now) const;
    // Whether a detection at t, while no event is active, falls within the ignore time after the
    // last start detection. A t before the last detection is within it too (unless the ignore
    // time is 0): a late value is no reason to start another event.
    bool is_ignored(quor_time_t t) const;

    void add_start_trigger_condition(TriggerCondition&& condition) { start_.push_back(std::move(condition)); }
    void add_stop_trigger_condition(TriggerCondition&& condition) { stop_.push_back(std::move(condition)); }
    ConditionList::iterator begin_start_condition() { return start_.begin(); }
    ConditionList::iterator end_start_condition() { return start_.end(); }
    ConditionList::iterator begin_stop_condition() { return stop_.begin(); }
    ConditionList::iterator end_stop_condition() { return stop_.end(); }
    bool has_stop_trigger_condition() const { return !stop_.empty(); }
    std::size_t start_condition_count() const { return start_.size(); }
    std::size_t stop_condition_count() const { return stop_.size(); }

    bool active() const { return active_; }
    quor_time_t event_start_time() const { return event_start_time_; }
    quor_time_t last_detection_time() const { return last_detection_time_; }

    // Errors counted since the last tick that followed a detection (set-up failures, failed
    // inserts); reset by that tick.
    int32_t error_counter = 0;
    // Whether the start condition a set-up pass handled last got a window.
    bool start_matched = false;
    // Set by every firing, cleared by the periodic procedure.
    bool detected = false;

private:
    unsigned int ignore_event_sec_ = 0;
    unsigned int basic_recording_sec_ = 0;
    ConditionList start_;
    ConditionList stop_;
    bool active_ = false;
    quor_time_t event_start_time_ = 0;
    quor_time_t last_detection_time_ = 0;
};

}  // namespace corvantaquor::component::standard::event
