// The inserts of the window callbacks that the framework refused since the instance thread last
// took them: each distinct framework error with the number of refusals. The callbacks count on the
// inserting threads with the context's lock held, where nothing may allocate or wait: the errors
// are kept in a fixed array. The instance thread takes the counts under the same lock and adds
// them to the status with it let go (the status is that thread's alone, and a burst of thousands
// of refusals costs thousands of status adds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quorframework.h"

namespace corvantaquor::component::standard::event {

class RefusedInserts {
public:
    // Errors kept apart between two takes. An insert is refused for few reasons (the column's
    // memory ring or synchronisation behind, the column gone); an error that matches none of the
    // kept ones once they are all taken is counted with the last kept one, so that the counts
    // still add up to every refusal (its own codes are in its log line).
    static constexpr std::size_t MAX_KINDS = 4;

    void count(const QUOR_API_ERROR& error);
    // The counts so far; none are left.
    RefusedInserts take();
    // Adds each error to status as often as it was refused: the status holds it once with that
    // count (the framework counts identical errors).
    void add_to(QUOR_STATUS status) const;

private:
    struct Kind {
        QUOR_API_ERROR error;
        uint64_t refusals;
    };
    std::array<Kind, MAX_KINDS> kinds_{};
    std::size_t used_ = 0;
};

}  // namespace corvantaquor::component::standard::event
