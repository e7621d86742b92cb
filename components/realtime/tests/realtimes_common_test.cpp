// Name conversions of the base library.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "realtimes_common.h"

namespace corvantaquor::component::standard::realtime {
namespace {

// Runs f and returns the message of the std::invalid_argument it throws, copied out before the
// exception object ends. With no throw the result is "(nothing)", so a missing refusal shows up as
// a text mismatch. An exception of another type is not caught here and fails the test by itself.
template <typename F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(nothing)";
}

TEST(RealTimeUtil, WindowFunctionAndWindowTypeNames) {
    EXPECT_EQ(RealTimeUtil::to_string(WindowFunctionType::tumbling), "tumbling");
    EXPECT_EQ(RealTimeUtil::to_string(WindowFunctionType::ai_c), "ai-c");
    // The database numbers are a mapping of their own, not the enumerator values: 2 is the stored
    // number of ai_c, yet the enumeration value 2 is refused below. They also overlap between the
    // two enumerations, as ai_c and count both give 2, so a stored number has meaning only
    // together with its kind.
    EXPECT_EQ(RealTimeUtil::to_db_value(WindowFunctionType::tumbling), 1);
    EXPECT_EQ(RealTimeUtil::to_db_value(WindowFunctionType::ai_c), 2);
    EXPECT_EQ(RealTimeUtil::to_string(WindowType::count), "count");
    EXPECT_EQ(RealTimeUtil::to_string(WindowType::time), "time");
    EXPECT_EQ(RealTimeUtil::to_db_value(WindowType::count), 2);
    EXPECT_EQ(RealTimeUtil::to_db_value(WindowType::time), 3);
    EXPECT_EQ(thrown([] { RealTimeUtil::to_string(static_cast<WindowFunctionType>(2)); }), "invalid window function type");
    EXPECT_EQ(thrown([] { RealTimeUtil::to_db_value(static_cast<WindowFunctionType>(-1)); }), "invalid window function type");
    EXPECT_EQ(thrown([] { RealTimeUtil::to_string(static_cast<WindowType>(2)); }), "invalid window type");
    EXPECT_EQ(thrown([] { RealTimeUtil::to_db_value(static_cast<WindowType>(9)); }), "invalid window type");
}

TEST(RealTimeUtil, TextsToWindowFunctionAndType) {
    struct Case {
        const char* text;
        bool accepted;
        // Read only when accepted is true; the refused rows fill it with {}.
        WindowFunctionType type;
    };
    // The texts users have always written: "thumbling", never "tumbling".
    for (const Case& c : {Case{"thumbling", true, WindowFunctionType::tumbling},
                          Case{"THUMBLING", true, WindowFunctionType::tumbling},
                          Case{"Ai-C", true, WindowFunctionType::ai_c}, Case{"tumbling", false, {}},
                          Case{"", false, {}}, Case{"ai_c", false, {}}}) {
        std::string text = c.text;
        if (c.accepted)
            EXPECT_EQ(RealTimeUtil::string_to_window_function_type(text), c.type) << c.text;
        else
            EXPECT_EQ(thrown([&] { RealTimeUtil::string_to_window_function_type(text); }),
                      "invalid window function type string")
                << c.text;
    }
    std::string count = "Count", time = "TIME", hours = "hours";
    EXPECT_EQ(RealTimeUtil::string_to_window_type(count), WindowType::count);
    EXPECT_EQ(RealTimeUtil::string_to_window_type(time), WindowType::time);
    EXPECT_THROW(RealTimeUtil::string_to_window_type(hours), std::invalid_argument);
    EXPECT_EQ(count, "Count");  // a copy is lowered, not the caller's text
}

TEST(RealTimeUtil, PrimitiveTypeNames) {
    // Equals the number of rows in the loop below, codes 1 to 14 and 16. A type added to the map
    // fails here first and needs a row there.
    EXPECT_EQ(DATA_TYPE_MAP.size(), 15u);
    struct Case {
        const char* name;
        int code;
    };
    for (const Case& c : {Case{"bool", 1}, Case{"INT8", 2}, Case{"int16", 3}, Case{"Int32", 4}, Case{"int64", 5},
                          Case{"uint8", 6}, Case{"uint16", 7}, Case{"uint32", 8}, Case{"uint64", 9},
                          Case{"float", 10}, Case{"DOUBLE", 11}, Case{"timestamp", 12}, Case{"string", 13},
                          Case{"binary", 14}, Case{"file", 16}}) {
        std::string name = c.name;
        EXPECT_EQ(RealTimeUtil::string_to_primitive_type(name), c.code) << c.name;
    }
    // The first two have type constants but no accepted name, and an array suffix is not parsed
    // off the element type.
    for (const char* refused : {"complex", "json", "", "double[2]"}) {
        std::string name = refused;
        EXPECT_EQ(thrown([&] { RealTimeUtil::string_to_primitive_type(name); }), "invalid primitive type") << refused;
    }
    EXPECT_EQ(RealTimeUtil::to_string(QUOR_TYPE_TIMESTAMP), "timestamp");
    EXPECT_EQ(RealTimeUtil::to_string(QUOR_TYPE_DOUBLE), "double");
    // Unlike the window enumerations, a primitive type without a name does not throw: it prints as
    // "unknown", which the opposite conversion is not shown to accept.
    for (quor_primitive_type_t unnamed : {QUOR_TYPE_NONE, QUOR_TYPE_COMPLEX, QUOR_TYPE_JSON, QUOR_TYPE_COMPONENT_STATUS,
                                          QUOR_TYPE_USERDEFINED})
        EXPECT_EQ(RealTimeUtil::to_string(unnamed), "unknown") << unnamed;
}

TEST(RealTimeErrorTypes, TenRowsWithTheirParameterNames) {
    // Order matters, because rows are found by index: one inserted in the middle would shift the
    // number of each later error.
    const char* names[] = {"NO_MEMORY",          "PARAMETER_PARSE_ERROR",   "PARAMETER_FORMAT_ERROR",
                           "INVALID_REGEX",      "COMPONENT_DATA_MISMATCH", "STATISTICS_INIT_ERROR",
                           "STATISTICS_INSERT_ERROR", "FRAMEWORK_ERROR",    "UNAVAILABLE_DATA_TYPE",
                           "INTERNAL_ERROR"};
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(REALTIME_ERROR_TYPES[i].name, names[i]);
    // A null name ends the table, and a null entry ends each parameter list checked below: row 5
    // has four parameters, so index 4 is null, and row 1 has none, so index 0 already is.
    EXPECT_EQ(REALTIME_ERROR_TYPES[10].name, nullptr);
    EXPECT_STREQ(REALTIME_ERROR_TYPES[5].parameter_names[0], "window_name");
    EXPECT_STREQ(REALTIME_ERROR_TYPES[5].parameter_names[3], "db_errno");
    EXPECT_EQ(REALTIME_ERROR_TYPES[5].parameter_names[4], nullptr);
    EXPECT_STREQ(REALTIME_ERROR_TYPES[4].parameter_names[1], "data_name");
    EXPECT_EQ(REALTIME_ERROR_TYPES[1].parameter_names[0], nullptr);
}

}  // namespace
}  // namespace corvantaquor::component::standard::realtime
