// A PLC client whose writes the test scripts: each call is noted in `log` ("open put close"),
// each value put is kept, and a put or an init can be made to throw. DrivenWriteThread is a
// write thread over one, whose operations the test calls directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plc_client.h"
#include "plc_write_action_thread.h"

namespace corvantaquor::component::standard::action::commons::plc::testing {

namespace base = corvantaquor::component::standard::commons::plc;

class ScriptedWriteClient : public base::PlcClient {
public:
    explicit ScriptedWriteClient(base::pctx_t* ctx) : PlcClient(ctx) {}

    void reg_init(base::_reg_t*) override {}
    void reg_get(base::_reg_t*) override {}
    void reg_free(base::_reg_t*) override {}
    void grp_init(base::_rgrp_t*) override {}
    void grp_get(base::_rgrp_t*) override {}
    void grp_free(base::_rgrp_t*) override {}
    void wreg_init(base::wreg_t* wreg) override {
        if (fail_init) fail_init(wreg);
    }
    void wreg_put(base::wreg_t* wreg, base::wval_t* val) override {
        note("put");
        if (fail_put) fail_put();
        addresses.push_back(wreg->address != nullptr ? wreg->address : "");
        if (val->values != nullptr) puts.emplace_back(val->values, val->values + val->count);
        else puts.push_back({});
        strings.push_back(val->str != nullptr ? val->str : "");
    }
    void wreg_free(base::wreg_t*) override {}
    bool do_open() override {
        if (connected) return false;
        connected = true;
        note("open");
        return true;
    }
    void do_close() override {
        connected = false;
        note("close");
    }

    std::string log;
    std::vector<std::string> addresses;         // the register of each put, in order
    std::vector<std::vector<uint64_t>> puts;    // the slots of each put
    std::vector<std::string> strings;           // the text of each put ("" for numbers)
    std::function<void()> fail_put;             // throws instead of writing
    std::function<void(base::wreg_t*)> fail_init;

private:
    void note(const char* what) { log += (log.empty() ? "" : " ") + std::string(what); }
    bool connected = false;
};

class DrivenWriteThread : public PlcWriteActionThread {
public:
    explicit DrivenWriteThread(base::_plc_t* config) {
        plc = config;
        auto made = std::make_unique<ScriptedWriteClient>(&config->pctx);
        scripted = made.get();
        client = std::move(made);
    }
    using PlcWriteActionThread::close_refusals;
    using PlcWriteActionThread::process_value;
    using PlcWriteActionThread::status_after_record;
    using PlcWriteActionThread::write_fix_value;
    using PlcWriteActionThread::write_register;

    // The in-port's columns as the test sets them; none by default.
    const QUOR_INCOLUMN_LIST* in_port_columns() override { return columns; }

    ScriptedWriteClient* scripted;  // owned by the thread
    const QUOR_INCOLUMN_LIST* columns = nullptr;
};

}  // namespace corvantaquor::component::standard::action::commons::plc::testing
