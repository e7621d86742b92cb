// The computer link client's reply handling (gathering by length, the FT, RC and LL checks, the
// spreading of single and multi-point replies into the registers) over any bytes a PLC may
// send. The first byte picks the model and what the client does (single reads, group reads,
// writes), the second how many bytes each receive yields; the rest is the byte stream from the
// PLC. Each scenario runs a few rounds, reopening after a dropped connection, until the stream
// ends.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cfg.h"
#include "fuzz_check.h"
#include "jtekt_cl_client.h"
#include "plc_fuzz.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace cl = plc::jtekt;

extern "C" void quor_log(int, const char*, ...) {}

namespace {

using plc_fuzz::check_values;
using plc_fuzz::Stream;

// Every kind of point: bits (split over two requests), bytes, words, booleans on a word, and a
// PC10 register the PC10G reads by itself.
const char* const READS = R"({"enable_group_read":true,"registers":[
    {"name":"a","address":"D0100","data_type":"int16","count":2,"enable":true,"interval":100},
    {"name":"b","address":"X0012","data_type":"bool","count":200,"enable":true,"interval":100},
    {"name":"c","address":"D0200.A","data_type":"bool","count":4,"enable":true,"interval":100},
    {"name":"d","address":"R0010","data_type":"string","count":5,"enable":true,"interval":100},
    {"name":"e","address":"S0000","data_type":"int8","count":3,"enable":true,"interval":100},
    {"name":"f","address":"EX0005","data_type":"bool","count":20,"enable":true,"interval":100},
    {"name":"g","address":"N0000","data_type":"double","count":2,"enable":true,"interval":100},
    {"name":"h","address":"U08000","data_type":"int32","count":1,"enable":true,"interval":100}]})";

const char* const WRITES = R"({"registers":[
    {"address":"D0010","data_type":"int16","count":2,"enable":true},
    {"address":"M0020","data_type":"bool","count":3,"enable":true},
    {"address":"EX0003","data_type":"bool","count":3,"enable":true},
    {"address":"D0020","data_type":"string","count":4,"enable":true},
    {"address":"FR0010","data_type":"int32","count":1,"enable":true}]})";

void run(int sub, const char* json, plc::PLC_MODE_TAG mode, int action, const uint8_t* data, size_t size,
         size_t chunk) {
    plc::_plc_t config{};
    if (plc::cfg_init(json, &config, mode) != 0) return;
    auto owned = std::make_unique<Stream>(data, size, chunk, cl::CL_WRITE_PKT_SIZE);
    Stream* stream = owned.get();
    {
        cl::ComputerLinkClient client(&config.pctx, sub, std::move(owned));
        // Registers a model has no area for are refused here, as in the polling thread.
        for (int i = 0; i < config.reg_count; ++i) {
            try {
                client.reg_init(&config.regs[i]);
            } catch (const plc::PlcRegisterException&) {
            }
        }
        for (int i = 0; i < config.wreg_count; ++i) {
            try {
                client.wreg_init(&config.wregs[i]);
            } catch (const plc::PlcRegisterException&) {
            }
        }
        if (action == 1) {
            try {
                for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_init(g);
            } catch (const plc::PlcException&) {
                FUZZ_CHECK(false);  // every point of the fixed configuration lies in its area
            }
        }
        uint64_t slots[3] = {1, 0, 1};
        plc::wval_t words{slots, nullptr, plc::DT_I16, 2, 4};
        plc::wval_t bits{slots, nullptr, plc::DT_BOOL, 3, 3};
        char text[] = "ABC";
        plc::wval_t str{nullptr, text, plc::DT_STR, 3, 3};
        plc::wval_t dword{slots, nullptr, plc::DT_I32, 1, 4};
        plc::wval_t* values[] = {&words, &bits, &bits, &str, &dword};
        for (int round = 0; round < 16 && !stream->exhausted(); ++round) {
            try {
                client.open();
                if (action == 1) {
                    for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_get(g);
                } else if (action == 2) {
                    for (int i = 0; i < config.wreg_count; ++i)
                        if (config.wregs[i].proto != nullptr) client.wreg_put(&config.wregs[i], values[i]);
                } else {
                    for (int i = 0; i < config.reg_count; ++i)
                        if (config.regs[i].proto != nullptr) client.reg_get(&config.regs[i]);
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
    const int sub = cl::CL_SUB_PLUS + (data[0] / 3) % 2;  // plus or PC10G
    switch (data[0] % 3) {
    case 0: run(sub, READS, plc::PLC_MODE_READ, 0, rest, left, chunk); break;
    case 1: run(sub, READS, plc::PLC_MODE_READ, 1, rest, left, chunk); break;
    default: run(sub, WRITES, plc::PLC_MODE_WRITE, 2, rest, left, chunk); break;
    }
    return 0;
}
