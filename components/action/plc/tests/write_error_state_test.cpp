// The write loop's handling of one arriving value over a scripted client: which registers write
// and in what order, and the de-duplication of failures as sequences of failures and successes
// per key, checked in the status record the way the loop keeps it (cleared after a record only
// while no key holds a reported failure).
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "plc_write_action_thread.h"
#include "quor_exception.h"
#include "quor_status.h"
#include "scripted_write_client.h"

namespace corvantaquor::component::standard::action::commons::plc {
namespace {

namespace base = corvantaquor::component::standard::commons::plc;
using quor::core::fw::QuorStatusImpl;
using testing::DrivenWriteThread;
using testing::ScriptedWriteClient;

TEST(WriteErrorState, KeysAreForgottenOnSuccessExceptTheNetworkKey) {
    WriteErrorState state;
    EXPECT_TRUE(state.all_clear());
    const std::string key = state.examine("plc1", "temp", 0);
    EXPECT_EQ(key, "plc1:temp-0");
    EXPECT_TRUE(state.first_report(key, "plcregister_exp.size"));
    EXPECT_FALSE(state.first_report(key, "plcregister_exp.size"));
    EXPECT_TRUE(state.first_report(key, "regex_error"));
    EXPECT_FALSE(state.all_clear());
    state.succeeded(key);
    EXPECT_TRUE(state.all_clear());
    EXPECT_TRUE(state.first_report(key, "plcregister_exp.size"));
    state.succeeded(key);
    EXPECT_TRUE(state.first_report(WriteErrorState::NETWORK_KEY, "network.connect"));
    state.succeeded(WriteErrorState::NETWORK_KEY);
    EXPECT_FALSE(state.first_report(WriteErrorState::NETWORK_KEY, "network.connect"));
    EXPECT_TRUE(state.first_report(WriteErrorState::NETWORK_KEY, "network.send"));
    EXPECT_FALSE(state.all_clear());
}

// One write register of the configuration.
struct WriteRegister {
    int dtype;
    int count;
    int write_type;
    const char* trigger_component;
    const char* trigger_data;
    const char* fix_value;
    const char* address;
    std::string write_component = "";  // a "component" register's column
    std::string write_data = "";
};

class ProcessValue : public ::testing::Test {
protected:
    void configure(const std::vector<WriteRegister>& registers, int option) {
        for (const WriteRegister& r : registers) {
            texts.push_back(std::make_unique<std::string>(r.address));
            texts.push_back(std::make_unique<std::string>(r.trigger_component));
            texts.push_back(std::make_unique<std::string>(r.trigger_data));
            texts.push_back(std::make_unique<std::string>(r.fix_value));
            texts.push_back(std::make_unique<std::string>(r.write_component));
            texts.push_back(std::make_unique<std::string>(r.write_data));
            base::wreg_t w{};
            w.address_text = texts[texts.size() - 6]->data();
            w.address = w.address_text;
            w.dtype = r.dtype;
            w.dtype_size = PlcWriteActionThread::dtype_element_size(r.dtype);
            w.count = r.count;
            w.write_type = r.write_type;
            w.trigger_component = texts[texts.size() - 5]->data();
            w.trigger_data = texts[texts.size() - 4]->data();
            w.fix_value = texts[texts.size() - 3]->data();
            w.write_component = texts[texts.size() - 2]->data();
            w.write_data = texts[texts.size() - 1]->data();
            wregs.push_back(w);
        }
        config.wregs = wregs.data();
        config.wreg_count = static_cast<int32_t>(wregs.size());
        config.setting_option = option;
        config.pctx.status = status;
        config.pctx.stop_event = quorcomp_sys_event_create();
        loop = std::make_unique<DrivenWriteThread>(&config);
        scripted = loop->scripted;
    }
    // A fixture as new, for the next case of a table.
    void reset() {
        TearDown();
        status = quor_status_alloc();
        config = {};
        wregs.clear();
        texts.clear();
        errors = {};
        writes = 0;
    }
    void TearDown() override {
        loop.reset();
        quorcomp_sys_event_dispose(config.pctx.stop_event);
        quor_status_free(status);
        quorcomp::testing::takeLogLines();
    }
    // One 16-bit value (int16, or uint16 as its bits) from source:data through process_value,
    // then the status as the loop keeps it after a record. False when the loop would end.
    bool arrive(const char* source, const char* data, int16_t value, uint8_t type = QUOR_TYPE_INT16) {
        QUOR_INCOLUMN column{};
        column.data_type = {type, 0};
        column.source_component = source;
        column.data_name = data;
        std::vector<char> entry(sizeof(QUOR_RECORD_DATA) + sizeof(value));
        auto* e = reinterpret_cast<QUOR_RECORD_DATA*>(entry.data());
        e->data_size = sizeof(value);
        e->timestamp = 1000;
        memcpy(entry.data() + sizeof(QUOR_RECORD_DATA), &value, sizeof(value));
        const bool go_on = loop->process_value(column, *e, errors, writes);
        DrivenWriteThread::status_after_record(status, errors);
        return go_on;
    }
    // NOT_WRITTEN as the status shows it: why -> count.
    std::map<std::string, uint64_t> not_written() {
        std::map<std::string, uint64_t> out;
        for (const auto& e : static_cast<QuorStatusImpl*>(status)->errors)
            if (e.index == PLC_WRITE_STATUS_NOT_WRITTEN && e.parameters.size() == 2)
                out[e.parameters[0].text] = e.parameters[1].value.u;
        return out;
    }
    std::vector<int> error_indexes() {
        std::vector<int> out;
        for (const auto& e : static_cast<QuorStatusImpl*>(status)->errors) out.push_back(e.index);
        return out;
    }

    base::_plc_t config{};
    std::vector<base::wreg_t> wregs;
    std::vector<std::unique_ptr<std::string>> texts;
    QUOR_STATUS status = quor_status_alloc();
    ScriptedWriteClient* scripted = nullptr;
    std::unique_ptr<DrivenWriteThread> loop;
    WriteErrorState errors;
    uint64_t writes = 0;
};

TEST_F(ProcessValue, TwoMatchingRegistersWriteInRegisterOrder) {
    configure({{base::DT_I32, 1, base::WRITE_TYPE_EVENT, "plc1", "temp", "", "40010"},
               {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"},
               {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "other", "9", "40030"},
               {base::DT_UI16, 1, base::WRITE_TYPE_NONE, "plc1", "temp", "9", "40040"}},
              base::SETTING_OPTION_RECEPTION);
    ASSERT_TRUE(arrive("plc1", "temp", -3));
    EXPECT_EQ(scripted->addresses, (std::vector<std::string>{"40010", "40020"}));
    EXPECT_EQ(scripted->puts, (std::vector<std::vector<uint64_t>>{{0xFFFFFFFD}, {7}}));
    EXPECT_EQ(writes, 3u);  // a matching register without a write type counts, sending nothing
    ASSERT_TRUE(arrive("plc2", "temp", 1));
    EXPECT_EQ(scripted->puts.size(), 2u);
    EXPECT_TRUE(error_indexes().empty());
}

TEST_F(ProcessValue, ARegisterFailureIsReportedOncePerKeyAndAgainAfterASuccess) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"}}, base::SETTING_OPTION_RECEPTION);
    bool refuse = true;
    scripted->fail_put = [&refuse] {
        if (refuse)
            throw base::PlcRegisterException("refused", base::PlcRegisterErrorInfo{base::PLC_REGISTER_ERROR_PROTOCOL,
                                                                                   base::PLC_REGISTER_KIND_WRITE,
                                                                                   "40020", "40020", "PLC-COMP009"});
    };
    // Each refused value is counted for the run (21) beside the failure held until a success.
    struct Step {
        bool refuse;
        const char* source;
        std::vector<int> status;  // after the value
    } steps[] = {
        {true, "plc1", {13, 21}},
        {true, "plc1", {13, 21}},     // the same key: not again
        {true, "plc2", {13, 21}},     // no match, no key of its own failing
        {false, "plc1", {21}},        // the key's write went through: its failure cleared
        {true, "plc1", {13, 21}},     // reported again
        {true, "plc1", {13, 21}},
        {false, "plc1", {21}},        // from here on every other value fails
        {true, "plc1", {13, 21}},
        {false, "plc1", {21}},
        {true, "plc1", {13, 21}},
    };
    quorcomp::testing::takeLogLines();
    for (const Step& s : steps) {
        refuse = s.refuse;
        EXPECT_TRUE(arrive(s.source, "temp", 1));
        EXPECT_EQ(error_indexes(), s.status) << (s.refuse ? "refused" : "written");
        // The failure's line goes through the repeated-line counter at every failure, a first
        // report of its key or not, so that a register failing between writes that go through
        // is still one line an interval; no line of its own outside the counter.
        int counted = 0;
        for (const std::string& line : quorcomp::testing::takeLogLines()) {
            if (line.find("refused") == std::string::npos || line.rfind("0 ", 0) != 0) continue;
            EXPECT_NE(line.find("[repeated]"), std::string::npos) << line;
            ++counted;
        }
        EXPECT_EQ(counted, s.refuse && std::string(s.source) == "plc1" ? 1 : 0) << (s.refuse ? "refused" : "written");
    }
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 6}}));
}

TEST_F(ProcessValue, KeysOfTwoSourcesAreReportedApartAndTheStatusWaitsForBoth) {
    configure({{base::DT_I16, 2, base::WRITE_TYPE_EVENT, "plc.*", "temp", "", "40010"}}, base::SETTING_OPTION_REGEXP);
    // An int16 scalar for a register of count 2: a count mismatch (size, status 11) per source.
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_TRUE(arrive("plc2", "temp", 1));
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    // The two keys' errors are one error to the status: held once, counted twice.
    ASSERT_EQ(error_indexes(), (std::vector<int>{11, 21}));
    EXPECT_EQ(static_cast<QuorStatusImpl*>(status)->errors[0].repeats, 2u);
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 3}}));
    EXPECT_TRUE(scripted->puts.empty());
}

TEST_F(ProcessValue, NetworkFailuresAreReportedOncePerOperationForTheRun) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"},
               {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "8", "40021"}},
              base::SETTING_OPTION_RECEPTION);
    int operation = base::PlcNetworkException::CONNECT;
    bool fail = true;
    scripted->fail_put = [&] {
        if (fail)
            throw base::PlcNetworkException("refused", base::PLC_ERROR_CAUSE_CONN_REFUSED, "127.0.0.1", 502,
                                            static_cast<base::PlcNetworkException::OPERATION>(operation));
    };
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_EQ(scripted->log.find("put put"), std::string::npos);  // the second register was skipped
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    fail = false;
    EXPECT_TRUE(arrive("plc1", "temp", 1));  // written, but the network failure stays for the run
    fail = true;
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    operation = base::PlcNetworkException::SEND;
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_EQ(error_indexes(), (std::vector<int>{5, 5, 21}));
    EXPECT_EQ(writes, 2u);
    // Five values of two triggers each: the register a failure skipped is not written either.
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 8}}));
}

TEST_F(ProcessValue, AnInvalidPatternIsLoggedEveryTimeAndReportedOncePerKey) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc(", "temp", "7", "40020"}}, base::SETTING_OPTION_REGEXP);
    quorcomp::testing::takeLogLines();
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_TRUE(arrive("plc2", "temp", 1));
    // One error per key, the same error: held once, counted twice.
    ASSERT_EQ(error_indexes(), (std::vector<int>{3}));
    const auto& first = static_cast<QuorStatusImpl*>(status)->errors[0];
    EXPECT_EQ(first.repeats, 2u);
    ASSERT_EQ(first.parameters.size(), 1u);
    EXPECT_EQ(first.parameters[0].text, "plc(");
    int logged = 0;
    for (const std::string& line : quorcomp::testing::takeLogLines())
        if (line.find("invalid regex 'plc('") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 3);
}

TEST_F(ProcessValue, AnyOtherFailureEndsTheLoop) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"}}, base::SETTING_OPTION_RECEPTION);
    scripted->fail_put = [] { throw base::PlcException("broken", base::PLC_ERROR_CAUSE_INTERNAL); };
    EXPECT_FALSE(arrive("plc1", "temp", 1));
    EXPECT_EQ(error_indexes(), (std::vector<int>{17, 21}));
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 1}}));
}

// A write that fails with no PLC failure (memory, a lower layer, the framework) ends the loop as
// any other failure does: INTERNAL_ERROR once, an ERROR line, and the trigger it met and the
// value's later one counted as "the write failed", so that writes and counts still add up to the
// triggers. Before, the exception left the loop uncounted and the instance stayed Running.
TEST_F(ProcessValue, AFailureOfNoPlcKindEndsTheLoopCounted) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
    };
    const Case cases[] = {
        {"no memory", [] { throw std::bad_alloc(); }},
        {"a lower layer", [] { throw std::runtime_error("socket layer gave up"); }},
        {"the framework", [] { throw quor::core::QuorException(quor::core::ErrorId::DB_FAILED_CREATE_COLUMN, "x"); }},
        {"no exception class", [] { throw 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"},
                   {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "8", "40021"}},
                  base::SETTING_OPTION_RECEPTION);
        ASSERT_TRUE(arrive("plc1", "temp", 1));  // both written
        scripted->fail_put = c.thrower;
        quorcomp::testing::takeLogLines();
        bool go_on = true;
        EXPECT_NO_THROW(go_on = arrive("plc1", "temp", 1));
        EXPECT_FALSE(go_on);
        EXPECT_EQ(error_indexes(), (std::vector<int>{17, 21}));
        EXPECT_EQ(writes, 2u);
        EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 2}}));
        int logged = 0;
        for (const std::string& line : quorcomp::testing::takeLogLines())
            if (line.find("write failed:") != std::string::npos) ++logged;
        EXPECT_EQ(logged, 1);
    }
}

// A value its register cannot hold is refused every time it arrives, never sent: each refusal is
// counted for its register, the status shows the register, the last refused value and the count
// (replaced after each record, also while another failure is held), and the log hears of every
// refusal through the repeated-line counter, with a closing line when the run ends.
TEST_F(ProcessValue, ValuesOutsideTheRegisterRangeAreCountedAndNeverSent) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_EVENT, "src", "temp", "", "952"},
               {base::DT_I16, 1, base::WRITE_TYPE_EVENT, "src", "raw", "", "953"},
               {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "src", "fail", "1", "954"}},
              base::SETTING_OPTION_RECEPTION);
    quorcomp::testing::takeLogLines();
    const uint8_t U16 = QUOR_TYPE_UINT16;
    struct Step {
        const char* data;
        int16_t bits;
        uint8_t type;
        std::vector<uint64_t> sent;  // what reached the PLC, if anything
        std::vector<std::pair<std::string, uint64_t>> shown;  // VALUE_OUT_OF_RANGE: register, last value, count
    } steps[] = {
        {"temp", -32483, QUOR_TYPE_INT16, {}, {{"952:-32483", 1}}},
        {"temp", -32483, QUOR_TYPE_INT16, {}, {{"952:-32483", 2}}},
        {"temp", 17, QUOR_TYPE_INT16, {17}, {{"952:-32483", 2}}},
        {"raw", static_cast<int16_t>(65120), U16, {}, {{"952:-32483", 2}, {"953:65120", 1}}},
        {"raw", 300, U16, {300}, {{"952:-32483", 2}, {"953:65120", 1}}},
        {"fail", 0, QUOR_TYPE_INT16, {}, {{"952:-32483", 2}, {"953:65120", 1}}},  // a held failure
        {"temp", -1, QUOR_TYPE_INT16, {}, {{"952:-1", 3}, {"953:65120", 1}}},
    };
    scripted->fail_put = [this] {
        if (scripted->addresses.size() == 2)  // the third put: register 954's
            throw base::PlcRegisterException("refused", base::PlcRegisterErrorInfo{base::PLC_REGISTER_ERROR_PROTOCOL,
                                                                                   base::PLC_REGISTER_KIND_WRITE,
                                                                                   "954", "954", "PLC-COMP009"});
    };
    size_t puts = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.data) + " " + std::to_string(step.bits));
        EXPECT_TRUE(arrive("src", step.data, step.bits, step.type));
        if (!step.sent.empty()) {
            ASSERT_EQ(scripted->puts.size(), puts + 1);
            EXPECT_EQ(scripted->puts.back(), step.sent);
        }
        puts = scripted->puts.size();
        std::vector<std::pair<std::string, uint64_t>> shown;
        for (const auto& e : static_cast<QuorStatusImpl*>(status)->errors) {
            if (e.index != PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE) continue;
            ASSERT_EQ(e.parameters.size(), 3u);
            shown.emplace_back(e.parameters[0].text + ":" + e.parameters[1].text, e.parameters[2].value.u);
        }
        EXPECT_EQ(shown, step.shown);
    }
    // The held failure, the refusals, and the value the failure kept from being written.
    EXPECT_EQ(error_indexes(), (std::vector<int>{13, 19, 19, 21}));
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the write failed", 1}}));
    EXPECT_EQ(scripted->addresses, (std::vector<std::string>{"952", "953"}));
    EXPECT_EQ(writes, 2u);
    int refused_lines = 0;
    for (const std::string& line : quorcomp::testing::takeLogLines())
        if (line.find("is outside the range of") != std::string::npos) ++refused_lines;
    EXPECT_EQ(refused_lines, 4);  // every refusal reaches the counter
    DrivenWriteThread::close_refusals(errors);
    const std::vector<std::string> closing = quorcomp::testing::takeLogLines();
    ASSERT_EQ(closing.size(), 3u);
    EXPECT_NE(closing[0].find("values outside the range of register 952 not written (3 refused in this run) [closing]"),
              std::string::npos)
        << closing[0];
    EXPECT_NE(closing[1].find("register 953 not written (1 refused in this run)"), std::string::npos) << closing[1];
    EXPECT_NE(closing[2].find("values not written: the write failed (1 in this run)"), std::string::npos) << closing[2];
}

// A "component" register whose column is not in the in-port (the test has no in-port at all)
// writes nothing at any trigger and is no write: the status names the register and the column,
// each name cut at 64 bytes, with the triggers since the column went missing; every trigger
// goes through the repeated-line counter with the names cut for the log, and the run's closing
// line counts them all.
TEST_F(ProcessValue, AComponentRegisterWithoutItsColumnIsShownCountedAndNeverWritten) {
    const auto named = [](size_t n, char c) { return std::string(n, c); };
    struct Case {
        std::string component, data;
        std::string shown_component, shown_data;  // in the status
    } cases[] = {
        {"nosuch", "nothere", "nosuch", "nothere"},
        {named(64, 'c'), named(63, 'd'), named(64, 'c'), named(63, 'd')},
        {named(65, 'c'), named(256, 'd'), named(64, 'c') + "...(1 bytes left out)",
         named(64, 'd') + "...(192 bytes left out)"},
        {named(4096, 'c'), "nothere", named(64, 'c') + "...(4032 bytes left out)", "nothere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.component.size());
        configure({{base::DT_UI16, 1, base::WRITE_TYPE_COMPONENT, "src", "temp", "", "40010", c.component, c.data},
                   {base::DT_UI16, 1, base::WRITE_TYPE_FIX, "src", "temp", "7", "40011"}},
                  base::SETTING_OPTION_RECEPTION);
        quorcomp::testing::takeLogLines();
        for (uint64_t n = 1; n <= 5; ++n) {
            EXPECT_TRUE(arrive("src", "temp", 1));
            const auto& shown = static_cast<QuorStatusImpl*>(status)->errors;
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].index, PLC_WRITE_STATUS_WRITE_COLUMN_MISSING);
            ASSERT_EQ(shown[0].parameters.size(), 4u);
            EXPECT_EQ(shown[0].parameters[0].text, "40010");
            EXPECT_EQ(shown[0].parameters[1].text, c.shown_component);
            EXPECT_EQ(shown[0].parameters[2].text, c.shown_data);
            EXPECT_EQ(shown[0].parameters[3].value.u, n);
        }
        EXPECT_EQ(writes, 5u);  // the fixed register beside it: written every time
        EXPECT_EQ(scripted->addresses, std::vector<std::string>(5, "40011"));
        int counted = 0;
        for (const std::string& line : quorcomp::testing::takeLogLines()) {
            if (line.find("write value is not exist (") == std::string::npos) continue;
            EXPECT_NE(line.find(" [repeated]"), std::string::npos) << line;
            EXPECT_LT(line.size(), 800u);
            ++counted;
        }
        EXPECT_EQ(counted, 5);
        DrivenWriteThread::close_refusals(errors);
        const std::vector<std::string> closing = quorcomp::testing::takeLogLines();
        ASSERT_EQ(closing.size(), 1u);
        EXPECT_NE(closing[0].find("not in the in-port (5 in this run) [closing]"), std::string::npos) << closing[0];
        reset();
    }
}

// Every value a stop leaves queued meets the stop event: the values are not written but counted
// in the status, and the log hears of them through the repeated-line counter with a text (the
// interruption has none), then once at the end of the run with their count.
TEST_F(ProcessValue, ValuesAStopLeavesUnwrittenAreOneCountedLine) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "src", "temp", "7", "40020"}}, base::SETTING_OPTION_RECEPTION);
    quorcomp_sys_event_set(config.pctx.stop_event);
    quorcomp::testing::takeLogLines();
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(arrive("src", "temp", 1));
    EXPECT_TRUE(scripted->puts.empty());
    EXPECT_EQ(writes, 0u);
    int counted = 0;
    for (const std::string& line : quorcomp::testing::takeLogLines()) {
        if (line.rfind(std::to_string(QUOR_LOG_LEVEL_WARNING) + " ", 0) != 0) continue;  // the attempts' INFO lines
        EXPECT_NE(line.find("value of src:temp not written to register 40020: the instance stopped"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" [repeated]"), std::string::npos) << line;
        ++counted;
    }
    EXPECT_EQ(counted, 25);
    EXPECT_EQ(not_written(), (std::map<std::string, uint64_t>{{"the instance stopped", 25}}));
    DrivenWriteThread::close_refusals(errors);
    const std::vector<std::string> closing = quorcomp::testing::takeLogLines();
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0].find("values not written: the instance stopped (25 in this run) [closing]"), std::string::npos)
        << closing[0];
}

// Trigger values the reader passed over (stored behind its position, never read) are the
// reader's count in NOT_WRITTEN "stored behind the reader", beside the other reasons; none is
// no entry.
TEST_F(ProcessValue, TriggersPassedOverByTheReaderAreCountedNotWritten) {
    configure({{base::DT_UI16, 1, base::WRITE_TYPE_FIX, "plc1", "temp", "7", "40020"}}, base::SETTING_OPTION_RECEPTION);
    for (uint64_t passed : {0, 1, 250}) {
        SCOPED_TRACE(passed);
        errors.set_passed_over(passed);
        ASSERT_TRUE(arrive("plc1", "temp", 1));
        const auto counted = not_written();
        if (passed == 0) {
            EXPECT_TRUE(counted.empty());
            continue;
        }
        EXPECT_EQ(counted, (std::map<std::string, uint64_t>{{WriteErrorState::PASSED_OVER, passed}}));
    }
}

TEST_F(ProcessValue, AnEventValueWithoutTimeStampCountsButSendsNothing) {
    configure({{base::DT_I16, 1, base::WRITE_TYPE_EVENT, "plc1", "temp", "", "40010"}}, base::SETTING_OPTION_RECEPTION);
    QUOR_INCOLUMN column{};
    column.data_type = {QUOR_TYPE_INT16, 0};
    column.source_component = "plc1";
    column.data_name = "temp";
    std::vector<char> entry(sizeof(QUOR_RECORD_DATA) + 2, 0);
    reinterpret_cast<QUOR_RECORD_DATA*>(entry.data())->data_size = 2;
    EXPECT_TRUE(loop->process_value(column, *reinterpret_cast<QUOR_RECORD_DATA*>(entry.data()), errors, writes));
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(scripted->log, "");
}

}  // namespace
}  // namespace corvantaquor::component::standard::action::commons::plc
