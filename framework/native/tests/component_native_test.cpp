// Native component types and instances with real libraries built by the test suite against
// the public header alone (framework/testing/plugins/test_plugin.c): loading and its refusals, the
// lifecycle through the framework, the phase results, methods and the sleep woken by stop.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

#include "component_base_c.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "framework_column_info.h"
#include "native_fixture.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;
using testing::eventually;
using testing::PLUGIN_BASE;
using testing::PluginHooks;

// What the hooks saw; the hooks are plain functions, so they report through globals.
std::atomic<int> constructorCalls, destructorCalls, stopCalls, postmainCalls;
std::atomic<bool> sawUserData;
// Stays -1 until main's sleep has returned, then 0 when the stop woke it and 1 when it lasted to
// its time.
std::atomic<int> sleepResult;

bool isLoaded(const char* path) {
    // RTLD_NOLOAD maps nothing: it gives a handle just when the library is already in the process.
    // That handle counts as a reference, so without the dlclose below the probe itself would keep
    // the library open and a later probe of the same path would answer true.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::vector<uint8_t> bytesOf(const QuorError& error) {
    std::vector<uint8_t> out;
    error.serialize(out);
    return out;
}

// The constructor of ComponentBaseC has to throw the id for what is wrong with the library. A
// refusal that comes after dlopen succeeded must also give the handle back, which the probe after
// each construction checks.
TEST(NativeType, RefusedLibrariesGiveTheirErrorAndAreClosed) {
    struct Case {
        const char* label;
        const char* path;
        ErrorId expected;
    } cases[] = {
        {"missing file", "/nowhere/libmissing.so", ErrorId::FW_SHARED_LIBRARY_OPEN_ERROR},
        {"no symbol", QUOR_TEST_PLUGIN_NO_SYMBOL, ErrorId::FW_SHARED_LIBRARY_MISSING_SYMBOLS},
        {"null uuid", QUOR_TEST_PLUGIN_NULL_UUID, ErrorId::FW_SHARED_LIBRARY_NOT_VALID_UUID},
        {"malformed uuid", QUOR_TEST_PLUGIN_BAD_UUID, ErrorId::CORE_INVALID_UUID_STRING_FORMAT},
        {"null name", QUOR_TEST_PLUGIN_NULL_NAME, ErrorId::FW_SHARED_LIBRARY_NOT_VALID_NAME},
        {"no main", QUOR_TEST_PLUGIN_NO_MAIN, ErrorId::FW_SHARED_LIBRARY_NOT_VALID_NAME_2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        // args is new for each case, so parameters left from the case before cannot satisfy the
        // checks below.
        EXPECT_EQ(errorOf([&] { ComponentBaseC type(c.path); }, &args), c.expected) << c.label;
        EXPECT_FALSE(isLoaded(c.path)) << c.label << ": the library stayed open";
        if (c.expected == ErrorId::FW_SHARED_LIBRARY_OPEN_ERROR) {
            ASSERT_EQ(args.size(), 2u);
            EXPECT_EQ(args[0], c.path);
        }
        // The parameter is the text the library gave as its uuid, not the library's path.
        if (c.expected == ErrorId::CORE_INVALID_UUID_STRING_FORMAT) {
            EXPECT_EQ(args, std::vector<std::string>{"not-a-uuid"});
        }
    }
}

TEST(NativeType, DescriptionCopiedFromTheRecord) {
    ComponentBaseC type(QUOR_TEST_PLUGIN_OK);
    EXPECT_EQ(type.id, PLUGIN_BASE);
    EXPECT_EQ(type.name, "test plugin");
    EXPECT_EQ(type.tag, "tag-1");
    EXPECT_EQ(type.inPortCount, 2);
    EXPECT_EQ(type.outPortCount, 3);
    ASSERT_EQ(type.errorTypes.size(), 2u);
    EXPECT_EQ(type.errorTypes[0].index, 0);
    EXPECT_EQ(type.errorTypes[0].id, "NO_MEMORY");
    EXPECT_TRUE(type.errorTypes[0].parameterNames.empty());
    EXPECT_EQ(type.errorTypes[1].index, 1);
    EXPECT_EQ(type.errorTypes[1].parameterNames, (std::vector<std::string>{"field", "value"}));
    EXPECT_EQ(type.methodNames, (std::vector<std::string>{"echo", "silent"}));
    EXPECT_EQ(type.getLibraryPath(), QUOR_TEST_PLUGIN_OK);
}

// Resets what the hooks write: globals outlive a test, so a count left by one test would show up
// in the next.
class NativeInstance : public testing::NativeInstance {
protected:
    void SetUp() override {
        testing::NativeInstance::SetUp();
        constructorCalls = destructorCalls = stopCalls = postmainCalls = 0;
        sawUserData = false;
        sleepResult = -1;
    }
    // Runs one whole run whose main returns by itself; the stored status's first error.
    QuorError runToEnd(ComponentInstanceC& instance) {
        instance.ready().go();
        // Idle and Failed both count as the end; waiting for Idle alone would time out on a run
        // that ends in Failed.
        EXPECT_TRUE(eventually([&] {
            ThreadState s = instance.getThreadState();
            return s == ThreadState::Idle || s == ThreadState::Failed;
        }));
        // The stop comes before the read because the worker stores its status after the phase has
        // ended; reading at once could find an older record.
        instance.stop(true, 20);
        QuorStatusImpl stored = testing::lastStoredStatus(instance);
        // An empty list gives a default QuorError and leaves the mismatch to the caller's
        // comparison, instead of reading the front of an empty vector.
        return stored.errors.empty() ? QuorError{} : stored.errors.front();
    }
};

TEST_F(NativeInstance, ConstructedStartedStoppedDestroyed) {
    hooks_->constructor = [](QUOR_COMPONENT c, QUOR_STATUS) {
        ++constructorCalls;
        sawUserData = c->user_data != nullptr;  // the plug-in set it before calling the hook
        return true;
    };
    hooks_->main = [](QUOR_COMPONENT c, const char*, QUOR_STATUS) {
        // Sleeps a minute unless the stop wakes it.
        ComponentInstanceC* self = ComponentInstanceC::fromHandle(c);
        // 60'000'000'000 ns is 60 s. sleepUntil gives true when the time was reached and false
        // when the stop cut it short.
        sleepResult = self->sleepUntil(time::QuorTime::now() + 60'000'000'000LL) ? 1 : 0;
        return true;
    };
    hooks_->stop = [](QUOR_COMPONENT) { ++stopCalls; };
    hooks_->postmain = [](QUOR_COMPONENT, const char*) { ++postmainCalls; };
    hooks_->destructor = [](QUOR_COMPONENT) { ++destructorCalls; };

    auto instance = createNative("n1");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(constructorCalls, 1);
    EXPECT_TRUE(sawUserData);
    EXPECT_EQ(ComponentInstanceC::fromHandle(instance->getHandle()), instance.get());
    // One more than the 2 in-ports and 3 out-ports the plug-in's record declares. In-port indexes
    // therefore run from 0 to 2, and 3 is refused, as the test of the unlinked port shows.
    EXPECT_EQ(instance->getInPortCount(), 3u);
    EXPECT_EQ(instance->getOutPortCount(), 4u);

    instance->ready().go();
    // Without this wait the stop could arrive before main has begun its sleep, and sleepResult
    // might still be -1.
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::InMain; }));
    EXPECT_TRUE(instance->stop(true, 20));
    // Read without polling: stop(true, 20) has waited for main and postmain to end before it
    // returned true.
    EXPECT_EQ(stopCalls, 1);
    EXPECT_EQ(sleepResult, 0);  // woken early by the stop
    EXPECT_EQ(postmainCalls, 1);
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);

    // The framework gives up its reference and returns the same instance. The test's own pointer
    // still holds it, so the destructor hook has not run yet.
    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("n1")), instance);
    EXPECT_EQ(destructorCalls, 0);
    // The last reference goes here, and the destructor hook runs within reset, before the next
    // line reads the count.
    instance.reset();
    EXPECT_EQ(destructorCalls, 1);
}

// A constructor hook that returns false makes creation throw, and the instance is not registered.
// Its destructor hook is not called, so a plug-in has to release whatever it took before it
// returns false.
TEST_F(NativeInstance, ConstructorFalseGives68WithoutDestructor) {
    hooks_->constructor = [](QUOR_COMPONENT, QUOR_STATUS) { return false; };
    hooks_->destructor = [](QUOR_COMPONENT) { ++destructorCalls; };
    EXPECT_EQ(errorOf([&] { createNative("n1"); }), ErrorId::FW_COMPONENT_CONSTRUCTION_FAILED);
    EXPECT_FALSE(framework_->hasComponentInstance(FrameworkId("n1")));
    EXPECT_EQ(destructorCalls, 0);
    hooks_->constructor = nullptr;
    EXPECT_NE(createNative("n1"), nullptr);  // the id is free again
}

// Two errors the component adds before returning false; the first becomes the current error.
bool failWithTwoErrors(QUOR_COMPONENT, const char*, QUOR_STATUS status) {
    auto* record = static_cast<QuorStatusImpl*>(status);
    QuorError first;
    // index picks the component's own error type: in the plug-in's record type 1 has parameters
    // and type 0 has none.
    first.index = 1;
    first.parameters.emplace_back("field-a");
    QuorError second;
    second.index = 0;
    record->addError(first);
    record->addError(second);
    return false;
}

QuorError firstOfTwo() {
    QuorError e;
    e.index = 1;
    e.parameters.emplace_back("field-a");
    return e;
}

// premain and main share one signature, so the same callback serves both phases and just the
// expected error depends on the phase.
struct PhaseCase {
    const char* label;
    bool (*callback)(QUOR_COMPONENT, const char*, QUOR_STATUS);
    QuorError expected;
};

// premain chooses which set of ids is expected. Two cases are the same for both phases: the errors
// the component added itself, and a QuorException, which keeps its own id and parameters although
// it was thrown.
std::vector<PhaseCase> phaseCases(bool premain) {
    using E = ErrorId;
    return {
        {"false without error", [](QUOR_COMPONENT, const char*, QUOR_STATUS) { return false; },
         QuorError::makeUnspecifiedError(premain ? E::FW_PREMAIN_FAILED_WITHOUT_ERROR
                                                 : E::FW_MAIN_FAILED_WITHOUT_ERROR)},
        {"false with errors", failWithTwoErrors, firstOfTwo()},
        {"std exception",
         [](QUOR_COMPONENT, const char*, QUOR_STATUS) -> bool { throw std::runtime_error("boom"); },
         QuorError::makeUnspecifiedError(
             premain ? E::FW_PREMAIN_THREW_STD_EXCEPTION : E::FW_MAIN_THREW_STD_EXCEPTION, "boom")},
        {"QuorException",
         [](QUOR_COMPONENT, const char*, QUOR_STATUS) -> bool {
             throw QuorException(ErrorId::FW_OUT_PORT_NO_OUT_RANGE, 9, 4);
         },
         QuorError::makeUnspecifiedError(QuorException(E::FW_OUT_PORT_NO_OUT_RANGE, 9, 4))},
        {"unknown exception", [](QUOR_COMPONENT, const char*, QUOR_STATUS) -> bool { throw 42; },
         QuorError::makeUnspecifiedError(premain ? E::FW_PREMAIN_THREW_UNKNOWN_EXCEPTION
                                                 : E::FW_MAIN_THREW_UNKNOWN_EXCEPTION)},
    };
}

TEST_F(NativeInstance, PremainFailuresBecomeTheCurrentError) {
    int n = 0;
    for (const PhaseCase& c : phaseCases(true)) {
        *hooks_ = PluginHooks{};
        hooks_->premain = c.callback;
        auto instance = createNative("p" + std::to_string(n++));
        // ready throws the same general error for all five cases; what went wrong in premain is
        // found in the stored status.
        EXPECT_EQ(errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED)
            << c.label;
        // ready returns once premain has ended; the worker stores the status after that.
        EXPECT_TRUE(instance->stop(true, 20));
        QuorStatusImpl stored = testing::lastStoredStatus(*instance);
        ASSERT_FALSE(stored.errors.empty()) << c.label;
        EXPECT_EQ(bytesOf(stored.errors.front()), bytesOf(c.expected)) << c.label;
    }
}

TEST_F(NativeInstance, MainFailuresBecomeTheCurrentError) {
    int n = 0;
    for (const PhaseCase& c : phaseCases(false)) {
        *hooks_ = PluginHooks{};
        hooks_->main = c.callback;
        auto instance = createNative("m" + std::to_string(n++));
        // Unlike ready, go does not throw the failure at the caller: main runs on the worker, and
        // its error is seen in the status after the run.
        QuorError error = runToEnd(*instance);
        // The stop inside runToEnd does not turn a failed run back to Standby.
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error) << c.label;
        EXPECT_EQ(bytesOf(error), bytesOf(c.expected)) << c.label;
    }
}

// An exception from these three hooks has to be caught inside the framework: leaving the worker's
// thread function or a C++ destructor, it would end the whole process.
TEST_F(NativeInstance, ThrowingStopPostmainAndDestructorStayInside) {
    hooks_->main = [](QUOR_COMPONENT c, const char*, QUOR_STATUS) {
        ComponentInstanceC::fromHandle(c)->sleepUntil(time::QuorTime::now() + 60'000'000'000LL);
        return true;
    };
    // Thrown while main is still asleep, so waking the sleeper must not depend on this hook
    // returning normally.
    hooks_->stop = [](QUOR_COMPONENT) { throw std::runtime_error("stop failed"); };
    // An int, which a handler for std::exception alone would miss.
    hooks_->postmain = [](QUOR_COMPONENT, const char*) { throw 7; };
    hooks_->destructor = [](QUOR_COMPONENT) { throw std::runtime_error("destructor failed"); };
    auto instance = createNative("t1");
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::InMain; }));
    EXPECT_TRUE(instance->stop(true, 20));  // the sleeper still woke
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
    framework_->deleteComponentInstance(FrameworkId("t1"));
    instance.reset();  // the destructor callback's exception is logged, not thrown
}

TEST_F(NativeInstance, Methods) {
    auto instance = createNative("n1");
    std::string result = "keep";
    EXPECT_EQ(instance->componentMethod("echo", "{\"a\":1}", true, &result),
              QUOR_COMPONENT_METHOD_RESULT_JSON);
    EXPECT_EQ(result, "{\"a\":1}");
    result = "keep";
    // silent hands back no text, so the caller's string stays as it was; a caller that reuses one
    // string would see the earlier result.
    EXPECT_EQ(instance->componentMethod("silent", "x", false, &result),
              QUOR_COMPONENT_METHOD_RESULT_TEXT);
    EXPECT_EQ(result, "keep");
    std::vector<std::string> args;
    // The lookup is case-sensitive: the plug-in declares echo, not Echo. The error names the
    // method asked for and the uuid of the component type.
    EXPECT_EQ(errorOf([&] { instance->componentMethod("Echo", "", false, &result); }, &args),
              ErrorId::FW_COMPONENT_METHOD_NOT_FOUND);
    EXPECT_EQ(args, (std::vector<std::string>{"Echo", "7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"}));
}

TEST_F(NativeInstance, SleepUntilPastTimeReturnsAtOnce) {
    auto instance = createNative("n1");
    // true means the time was reached, not that any sleeping was done.
    EXPECT_TRUE(instance->sleepUntil(time::QuorTime::now() - 1));
    EXPECT_TRUE(instance->sleepUntil(time::QuorTime(0)));
}

TEST_F(NativeInstance, InColumnListOfAnUnlinkedPortIsEmptyAndReused) {
    auto instance = createNative("n1");
    // A port with no flowlink is not an error: the list exists and has no entries.
    QUOR_INCOLUMN_LIST* list = instance->getInPortColumnList(1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->column_count, 0);
    EXPECT_EQ(instance->getInPortColumnList(1), list);
    EXPECT_EQ(errorOf([&] { instance->getInPortColumnList(3); }), ErrorId::FW_PORT_NO_OUT_RANGE);
}

TEST_F(NativeInstance, InColumnListEntriesPerSpec) {
    auto instance = createNative("n1");
    db::ColumnOptions middle;
    middle.columnType = db::ColumnType::Middle;
    middle.samplingRate = 50;
    db::ColumnInfo a(nullptr, "src.temp", db::DataType::Int16, 0, middle, 1);
    // source_component and data_name of the entries come from here, not from the column's own name
    // src.temp.
    a.additionalInfo = std::make_unique<ColumnInfo>("source-a", "temp");
    db::ColumnInfo b(nullptr, "src.flag", db::DataType::Bool, 0, db::ColumnOptions{}, 2);
    b.additionalInfo = std::make_unique<ColumnInfo>("source-a", "flag");
    // A low column whose writer declared the rate it writes at (an analysis result, say).
    db::ColumnInfo c(nullptr, "src.mean", db::DataType::Double, 0, db::ColumnOptions{}, 3);
    c.additionalInfo = std::make_unique<ColumnInfo>("source-a", "mean");
    c.declaredRate = 200;

    // raw stays on by default, so this column gives three entries: the raw value, Count and Max.
    db::ColumnDataSpec both;
    both.statistics = db::AggregationStatTypeBitSet{db::AggregationStatType::Count,
                                                    db::AggregationStatType::Max};
    // With raw off just the statistic is listed. The third column's default spec gives its raw
    // value alone, so the total is 3 + 1 + 1 = 5.
    db::ColumnDataSpec statsOnly;
    statsOnly.raw = false;
    statsOnly.statistics = db::AggregationStatTypeBitSet{db::AggregationStatType::Newer};

    // Columns, specs and output names are matched by position. An empty output name becomes a null
    // pointer in the entry.
    QUOR_INCOLUMN_LIST* list = instance->makeInColumnList(
        2, time::QuorTime(1234), {db::Column(&a), db::Column(&b), db::Column(&c)},
        {both, statsOnly, db::ColumnDataSpec{}}, {"T", "", ""});
    ASSERT_EQ(list->column_count, 5);
    EXPECT_EQ(list->updated_at, 1234u);
    const QUOR_INCOLUMN* e = list->incolumns;
    // A statistic's entry is low with rate 0 even when its column is middle at 50. Its type
    // follows the statistic: Count is INT32, Max of the Int16 column is DOUBLE, and Newer keeps
    // the column's own BOOLEAN.
    struct Expected {
        quor_column_type_t kind;
        double rate;
        uint8_t type;
        quor_aggregation_stat_type_t stat;
        const char* dataName;
        const char* outputName;
    } expected[] = {
        {column_type_middle, 50, QUOR_TYPE_INT16, QUOR_AGGREGATION_STAT_TYPE_NONE, "temp", "T"},
        {column_type_low, 0, QUOR_TYPE_INT32, QUOR_AGGREGATION_STAT_TYPE_BASICCOUNT, "temp", "T"},
        {column_type_low, 0, QUOR_TYPE_DOUBLE, QUOR_AGGREGATION_STAT_TYPE_BASICMAX, "temp", "T"},
        {column_type_low, 0, QUOR_TYPE_BOOLEAN, QUOR_AGGREGATION_STAT_TYPE_TYPICALNEWER, "flag",
         nullptr},
        {column_type_low, 200, QUOR_TYPE_DOUBLE, QUOR_AGGREGATION_STAT_TYPE_NONE, "mean", nullptr},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e[i].column_type, expected[i].kind) << i;
        EXPECT_EQ(e[i].sampling_rate, expected[i].rate) << i;
        EXPECT_EQ(e[i].data_type.type, expected[i].type) << i;
        EXPECT_EQ(e[i].stat_type, expected[i].stat) << i;
        EXPECT_STREQ(e[i].source_component, "source-a") << i;
        EXPECT_STREQ(e[i].data_name, expected[i].dataName) << i;
        if (expected[i].outputName == nullptr)
            EXPECT_EQ(e[i].output_name, nullptr) << i;
        else
            EXPECT_STREQ(e[i].output_name, expected[i].outputName) << i;
        EXPECT_EQ(e[i].component, instance.get()) << i;
        EXPECT_EQ(e[i].inport, &instance->getInPort(2)) << i;
        EXPECT_EQ(e[i].last_data, nullptr) << i;
    }
    // One copy of a source name however many columns share it.
    EXPECT_EQ(e[0].source_component, e[3].source_component);

    // A rebuild replaces the entries; the header stays where it was.
    EXPECT_EQ(instance->makeInColumnList(2, time::QuorTime(2000), {}, {}, {}), list);
    // e still holds the address from before the rebuild and must not be read from here on.
    EXPECT_EQ(list->column_count, 0);
    EXPECT_EQ(list->updated_at, 2000u);
}

}  // namespace
}  // namespace quor::core::fw
