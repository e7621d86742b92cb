// Start checks that Event Data and Event Trigger pass alike; each test file hands in how its
// component makes an instance of its own parameter.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "component_instance_c.h"
#include "test_component.h"

namespace quor::core::fw::testing {

// An instance, not started and linked to no feeder, whose one "regexp" pattern targets these
// source and data names.
using RegexpInstance = std::function<std::shared_ptr<ComponentInstanceC>(const std::string& source,
                                                                         const std::string& data)>;

// A pattern that does not compile fails the start also while no column is there to try it on
// (it would wait as COMPONENT_DATA_MISMATCH for a column it can never match), naming it with
// invalidRegex; a pattern of 1024 bytes, its bound, compiles.
inline void expectRegexpsJudgedWithoutAColumn(const RegexpInstance& make, int invalidRegex) {
    const struct {
        std::string source;
        std::string data;
        std::string refused;  // empty: the start succeeds
    } cases[] = {
        {"press(", "temp", "press("},
        {"press01", "te(mp", "te(mp"},
        {"(?:a?){9000}", "temp", "(?:a?){9000}"},
        {"press01|" + std::string(1016, 'p'), "temp|" + std::string(1019, 't'), ""},
    };
    for (const auto& c : cases) {
        const std::string label = c.source.substr(0, 20) + " " + c.data.substr(0, 20);
        auto lone = make(c.source, c.data);
        if (c.refused.empty()) {
            EXPECT_NO_THROW(lone->ready().go()) << label;
            EXPECT_TRUE(lone->stop(true, 20));
            continue;
        }
        EXPECT_ANY_THROW(lone->ready()) << label;
        EXPECT_TRUE(lone->stop(true, 20));
        expectFirstStoredError(*lone, invalidRegex, {c.refused}, label);
    }
}

}  // namespace quor::core::fw::testing
