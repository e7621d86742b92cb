// The state of the Event Data component: its ignore time, its conditions and the flags the
// periodic procedure keeps the status by. Not locked itself: the component's context lock
// guards it. The conditions do not change after premain; the window table points into the list.
#pragma once

#include <cstdint>
#include <list>

#include "event_trigger.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

class EventData {
public:
    using ConditionList = std::list<TriggerCondition>;  // elements keep their address

    // Above 86400 throws std::range_error "event_ignore_time is out of range.(max:86400)".
    void set_ignore_event_sec(unsigned int seconds);
    unsigned int ignore_event_sec() const { return ignore_event_sec_; }
    uint64_t ignore_event_ns() const { return ignore_event_sec_ * NANOSECONDS_PER_SECOND; }

    void add_trigger_condition(TriggerCondition&& condition) { conditions_.push_back(std::move(condition)); }
    ConditionList::iterator begin_condition() { return conditions_.begin(); }
    ConditionList::iterator end_condition() { return conditions_.end(); }
    std::size_t condition_count() const { return conditions_.size(); }

    // Errors counted since the last tick that followed a firing; reset by that tick.
    int32_t error_counter = 0;
    // Whether the condition a set-up pass handled last got a window.
    bool matched = false;
    // Set by every firing, cleared by the periodic procedure.
    bool detected = false;

private:
    unsigned int ignore_event_sec_ = 0;
    ConditionList conditions_;
};

}  // namespace corvantaquor::component::standard::event
