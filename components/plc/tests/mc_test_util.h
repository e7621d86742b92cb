// Shared by the MC client tests: a configuration parsed by cfg_init with its client, values to
// write, and what a call threw.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "plc_client.h"
#include "plc_common.h"

namespace corvantaquor::component::standard::commons::plc::testing {

// A parsed parameter for host 127.0.0.1:port and its client; frees the client's records and
// the configuration at the end.
struct Config {
    _plc_t plc{};
    std::unique_ptr<PlcClient> client;

    Config(int machine, uint16_t port, const std::string& registers, PLC_MODE_TAG mode, const std::string& extra = "") {
        const std::string json = R"({"machine_id":)" + std::to_string(machine) +
                                 R"(,"host":"127.0.0.1","read_timeout":2000,"write_timeout":2000,"port":)" +
                                 std::to_string(port) + extra + R"(,"registers":[)" + registers + "]}";
        EXPECT_EQ(cfg_init(json.c_str(), &plc, mode), 0) << json;
        client = PlcClient::create_client(&plc);
    }
    ~Config() {
        if (client->is_enable_grp_func())
            for (_rgrp_t* g = plc.groups; g != nullptr; g = g->next) client->grp_free(g);
        for (int i = 0; i < plc.reg_count; ++i) client->reg_free(&plc.regs[i]);
        for (int i = 0; i < plc.wreg_count; ++i) client->wreg_free(&plc.wregs[i]);
        client->close();
        client.reset();
        cfg_term(&plc);
    }
    _reg_t* reg(const std::string& name) {
        for (int i = 0; i < plc.reg_count; ++i)
            if (name == plc.regs[i].name) return &plc.regs[i];
        ADD_FAILURE() << "no register " << name;
        return nullptr;
    }
    std::vector<uint8_t> data(const std::string& name) {
        _reg_t* r = reg(name);
        const auto* p = static_cast<const uint8_t*>(r->data);
        return std::vector<uint8_t>(p, p + r->data_size);
    }
};

// One read register entry of "registers".
inline std::string readReg(const std::string& name, const std::string& address, const std::string& type, int count = 1,
                           int interval = 100) {
    return R"({"name":")" + name + R"(","address":")" + address + R"(","data_type":")" + type +
           R"(","count":)" + std::to_string(count) + R"(,"enable":true,"interval":)" + std::to_string(interval) + "}";
}

inline std::string writeReg(const std::string& address, const std::string& type, int count = 1) {
    return R"({"address":")" + address + R"(","data_type":")" + type + R"(","count":)" + std::to_string(count) +
           R"(,"enable":true,"write_type":"fix","fix_value":"0"})";
}

// A value as the write action hands it over.
struct Value {
    std::vector<uint64_t> slots;
    std::string text;
    wval_t val{};
    Value(int dtype, std::vector<uint64_t> elements) : slots(std::move(elements)) {
        val.values = slots.data();
        val.dtype = dtype;
        val.count = static_cast<int32_t>(slots.size());
        val.size = slots.size();
    }
    explicit Value(const std::string& s) : text(s) {
        val.str = text.data();
        val.dtype = DT_STR;
        val.count = static_cast<int32_t>(s.size());
        val.size = s.size();
    }
};

// The register error a call threw (error_type -1 when it threw none or another kind).
template <typename Call>
PlcRegisterErrorInfo registerError(Call call, std::string* message = nullptr) {
    try {
        call();
    } catch (const PlcRegisterException& e) {
        if (message) *message = e.what();
        return e.info;
    } catch (const std::exception& e) {
        if (message) *message = e.what();
    }
    return PlcRegisterErrorInfo{-1, -1, "", "", ""};
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

}  // namespace corvantaquor::component::standard::commons::plc::testing
