// The MC protocol clients' reply handling (gathering by length, the field checks, distribution
// into the registers) over any bytes a PLC may send. The first byte picks the client and what
// it does (3E single reads, 3E random or block group reads, 3E writes, 1E reads, 1E writes),
// the second how many bytes each receive yields; the rest is the byte stream from the PLC.
// Each scenario runs a few rounds, reopening after a dropped connection, until the stream ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cfg.h"
#include "fuzz_check.h"
#include "m_1e_client.h"
#include "m_3e_client.h"
#include "plc_fuzz.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace mc = plc::mitsubishi;

extern "C" void quor_log(int, const char*, ...) {}

namespace {

using plc_fuzz::check_values;
using plc_fuzz::Stream;

const char* const READS =
    R"({"enable_group_read":true,"registers":[
    {"name":"a","address":"D100","data_type":"int16","count":2,"enable":true,"interval":100},
    {"name":"b","address":"M10","data_type":"bool","count":3,"enable":true,"interval":100},
    {"name":"c","address":"D200.A","data_type":"bool","count":4,"enable":true,"interval":100},
    {"name":"d","address":"W1A","data_type":"string","count":5,"enable":true,"interval":100},
    {"name":"e","address":"D300","data_type":"int8","count":3,"enable":true,"interval":100},
    {"name":"f","address":"X5","data_type":"bool","count":20,"enable":true,"interval":100},
    {"name":"g","address":"D400","data_type":"double","count":2,"enable":true,"interval":100}]})";

const char* const WRITES =
    R"({"registers":[
    {"address":"D10","data_type":"int16","count":2,"enable":true},
    {"address":"Y20","data_type":"bool","count":3,"enable":true},
    {"address":"D20","data_type":"string","count":4,"enable":true}]})";

template <typename Client>
void run(const char* json, plc::PLC_MODE_TAG mode, bool block, int action, const uint8_t* data, size_t size,
         size_t chunk) {
    plc::_plc_t config{};
    if (plc::cfg_init(json, &config, mode) != 0) return;
    config.pctx.mc_block_read = block ? 1 : 0;
    auto owned = std::make_unique<Stream>(data, size, chunk, 1024);
    Stream* stream = owned.get();
    {
        Client client(&config.pctx, std::move(owned));
        try {
            for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
            for (int i = 0; i < config.wreg_count; ++i) client.wreg_init(&config.wregs[i]);
            if (action == 1)
                for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_init(g);
        } catch (const plc::PlcException&) {
            FUZZ_CHECK(false);  // every register of the fixed configurations is served
        }
        uint64_t slots[3] = {1, 0, 1};
        plc::wval_t value{slots, nullptr, plc::DT_I16, 2, 4};
        plc::wval_t bits{slots, nullptr, plc::DT_BOOL, 3, 3};
        char text[] = "AB";
        plc::wval_t str{nullptr, text, plc::DT_STR, 2, 2};
        for (int round = 0; round < 16 && !stream->exhausted(); ++round) {
            try {
                client.open();
                if (action == 1) {
                    for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_get(g);
                } else if (action == 2) {
                    client.wreg_put(&config.wregs[0], &value);
                    client.wreg_put(&config.wregs[1], &bits);
                    client.wreg_put(&config.wregs[2], &str);
                } else {
                    for (int i = 0; i < config.reg_count; ++i) client.reg_get(&config.regs[i]);
                }
            } catch (const plc::PlcException&) {
            }
            check_values(config);
        }
        plc_fuzz::free_records(client, config, action == 1);
    }
    plc::cfg_term(&config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = data[1];
    const uint8_t* rest = data + 2;
    const size_t left = size - 2;
    switch (data[0] % 6) {
    case 0: run<mc::M3eClient>(READS, plc::PLC_MODE_READ, false, 0, rest, left, chunk); break;
    case 1: run<mc::M3eClient>(READS, plc::PLC_MODE_READ, false, 1, rest, left, chunk); break;
    case 2: run<mc::M3eClient>(READS, plc::PLC_MODE_READ, true, 1, rest, left, chunk); break;
    case 3: run<mc::M3eClient>(WRITES, plc::PLC_MODE_WRITE, false, 2, rest, left, chunk); break;
    case 4: run<mc::M1eClient>(READS, plc::PLC_MODE_READ, false, 0, rest, left, chunk); break;
    default: run<mc::M1eClient>(WRITES, plc::PLC_MODE_WRITE, false, 2, rest, left, chunk); break;
    }
    return 0;
}
