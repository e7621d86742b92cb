// The write loop's handling of one arriving value over a scripted client: which registers write
// and in what order, and the de-duplication of failures as sequences of failures and successes
// per key, checked in the status record the way the loop keeps it (cleared after a record only
// while no key holds a reported failure).
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "plc_write_action_thread.h"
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
};

class ProcessValue : public ::testing::Test {
protected:
    void configure(const std::vector<WriteRegister>& registers, int option) {
        for (const WriteRegister& r : registers) {
            texts.push_back(std::make_unique<std::string>(r.address));
            texts.push_back(std::make_unique<std::string>(r.trigger_component));
            texts.push_back(std::make_unique<std::string>(r.trigger_data));
            texts.push_back(std::make_unique<std::string>(r.fix_value));
            base::wreg_t w{};
            w.address_text = texts[texts.size() - 4]->data();
            w.address = w.address_text;
            w.dtype = r.dtype;
            w.dtype_size = PlcWriteActionThread::dtype_element_size(r.dtype);
            w.count = r.count;
            w.write_type = r.write_type;
            w.trigger_component = texts[texts.size() - 3]->data();
            w.trigger_data = texts[texts.size() - 2]->data();
            w.fix_value = texts[texts.size() - 1]->data();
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
    void TearDown() override {
        loop.reset();
        quorcomp_sys_event_dispose(config.pctx.stop_event);
        quor_status_free(status);
        quorcomp::testing::takeLogLines();
    }
    // One int16 value from source:data through process_value, then the status as the loop keeps
    // it after a record. False when the loop would end.
    bool arrive(const char* source, const char* data, int16_t value) {
        QUOR_INCOLUMN column{};
        column.data_type = {QUOR_TYPE_INT16, 0};
        column.source_component = source;
        column.data_name = data;
        std::vector<char> entry(sizeof(QUOR_RECORD_DATA) + sizeof(value));
        auto* e = reinterpret_cast<QUOR_RECORD_DATA*>(entry.data());
        e->data_size = sizeof(value);
        e->timestamp = 1000;
        memcpy(entry.data() + sizeof(QUOR_RECORD_DATA), &value, sizeof(value));
        const bool go_on = loop->process_value(column, *e, errors, writes);
        if (errors.all_clear()) quor_status_clear(status);
        return go_on;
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
    struct Step {
        bool refuse;
        const char* source;
        std::vector<int> status;  // after the value
    } steps[] = {
        {true, "plc1", {13}},
        {true, "plc1", {13}},         // the same key: not again
        {true, "plc2", {13}},         // no match, no key of its own failing
        {false, "plc1", {}},          // the key's write went through: status cleared
        {true, "plc1", {13}},         // reported again
        {true, "plc1", {13}},
    };
    for (const Step& s : steps) {
        refuse = s.refuse;
        EXPECT_TRUE(arrive(s.source, "temp", 1));
        EXPECT_EQ(error_indexes(), s.status) << (s.refuse ? "refused" : "written");
    }
    EXPECT_EQ(writes, 1u);
}

TEST_F(ProcessValue, KeysOfTwoSourcesAreReportedApartAndTheStatusWaitsForBoth) {
    configure({{base::DT_I16, 2, base::WRITE_TYPE_EVENT, "plc.*", "temp", "", "40010"}}, base::SETTING_OPTION_REGEXP);
    // An int16 scalar for a register of count 2: a count mismatch (size, status 11) per source.
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    EXPECT_TRUE(arrive("plc2", "temp", 1));
    EXPECT_TRUE(arrive("plc1", "temp", 1));
    // The two keys' errors are one error to the status: held once, counted twice.
    ASSERT_EQ(error_indexes(), (std::vector<int>{11}));
    EXPECT_EQ(static_cast<QuorStatusImpl*>(status)->errors[0].repeats, 2u);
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
    EXPECT_EQ(error_indexes(), (std::vector<int>{5, 5}));
    EXPECT_EQ(writes, 2u);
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
    EXPECT_EQ(error_indexes(), (std::vector<int>{17}));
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
