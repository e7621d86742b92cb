// Shared by the computer link tests: a model's parameter text, set-up of every register, and a
// register entry with the keys the MC helpers leave out.
#pragma once

#include <string>

#include "jtekt_cl_client.h"
#include "jtekt_fake_server.h"
#include "mc_test_util.h"

namespace corvantaquor::component::standard::commons::plc::testing {

// The machine id and model keys after "port".
inline std::string model(clfake::Model sub, const std::string& more = "") {
    return R"(,"machine_sub_id":)" + std::to_string(static_cast<int>(sub)) + more;
}

// A computer link configuration against fake.
struct ClConfig : Config {
    ClConfig(clfake::ClFakeServer& fake, clfake::Model sub, const std::string& registers, PLC_MODE_TAG mode,
             const std::string& more = "")
        : Config(3, fake.port(), registers, mode, model(sub, more)) {}
    jtekt::ComputerLinkClient& cl() { return dynamic_cast<jtekt::ComputerLinkClient&>(*client); }
    void initReads() {
        for (int i = 0; i < plc.reg_count; ++i) client->reg_init(&plc.regs[i]);
    }
    void initWrites() {
        for (int i = 0; i < plc.wreg_count; ++i) client->wreg_init(&plc.wregs[i]);
    }
    void initGroups() {
        initReads();
        for (_rgrp_t* g = plc.groups; g != nullptr; g = g->next) client->grp_init(g);
    }
};

// A read register entry with any extra keys (",\"program\":3", ",\"enable\":false" replaces
// the enable flag).
inline std::string entry(const std::string& name, const std::string& address, const std::string& type, int count,
                         const std::string& extra = "", bool enabled = true) {
    return R"({"name":")" + name + R"(","address":")" + address + R"(","data_type":")" + type + R"(","count":)" +
           std::to_string(count) + R"(,"enable":)" + (enabled ? "true" : "false") + R"(,"interval":100)" + extra +
           "}";
}

inline std::string writeEntry(const std::string& address, const std::string& type, int count,
                              const std::string& extra = "") {
    return R"({"address":")" + address + R"(","data_type":")" + type + R"(","count":)" + std::to_string(count) +
           R"(,"enable":true,"write_type":"fix","fix_value":"0")" + extra + "}";
}

}  // namespace corvantaquor::component::standard::commons::plc::testing
