// The FINS client's reply handling (node address exchange, single 01 01 replies, the 01 04 walk,
// write replies) over any bytes a PLC may send. The first byte picks what the client does
// (single reads, group reads, writes), the second how many bytes each receive yields; the rest
// is the byte stream from the PLC, node address replies included: every new connection begins
// with an exchange. Each scenario runs a few rounds, reopening after a dropped connection,
// until the stream ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cfg.h"
#include "fuzz_check.h"
#include "omron_fins_client.h"
#include "plc_fuzz.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace omron = plc::omron;

extern "C" void quor_log(int, const char*, ...) {}

namespace {

// Every request the client sends is a whole FINS/TCP message.
class FinsStream : public plc_fuzz::Stream {
public:
    FinsStream(const uint8_t* data, size_t size, size_t chunk) : Stream(data, size, chunk, omron::FINS_BUF_SIZE) {}
    int send(unsigned char* buf, size_t len, event_t* event) override {
        FUZZ_CHECK(len >= 20 && memcmp(buf, "FINS", 4) == 0);
        return Stream::send(buf, len, event);
    }
};

// Group members (15 elements in one 01 04 request) and a register read by itself (g).
const char* const READS =
    R"({"enable_group_read":true,"registers":[
    {"name":"a","address":"D100","data_type":"int16","count":2,"enable":true,"interval":100},
    {"name":"b","address":"CIO0010.05","data_type":"bool","count":3,"enable":true,"interval":100},
    {"name":"c","address":"H5","data_type":"string","count":5,"enable":true,"interval":100},
    {"name":"d","address":"TK3","data_type":"int16","count":2,"enable":true,"interval":100},
    {"name":"e","address":"T5","data_type":"bool","count":3,"enable":true,"interval":100},
    {"name":"f","address":"D200","data_type":"int32","count":1,"enable":true,"interval":100},
    {"name":"g","address":"D300","data_type":"int16","count":120,"enable":true,"interval":100}]})";

const char* const WRITES =
    R"({"registers":[
    {"address":"D10","data_type":"int16","count":2,"enable":true},
    {"address":"W20.03","data_type":"bool","count":3,"enable":true},
    {"address":"D20","data_type":"string","count":5,"enable":true}]})";

void run(const char* json, plc::PLC_MODE_TAG mode, int action, const uint8_t* data, size_t size, size_t chunk) {
    plc::_plc_t config{};
    if (plc::cfg_init(json, &config, mode) != 0) return;
    auto owned = std::make_unique<FinsStream>(data, size, chunk);
    FinsStream* stream = owned.get();
    {
        omron::FinsClient client(&config.pctx, std::move(owned));
        try {
            for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
            for (int i = 0; i < config.wreg_count; ++i) client.wreg_init(&config.wregs[i]);
            if (action == 1)
                for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_init(g);
        } catch (const plc::PlcException&) {
            FUZZ_CHECK(false);  // every register of the fixed configurations is served
        }
        uint64_t slots[3] = {1, 0, 1};
        plc::wval_t value{slots, nullptr, plc::DT_I16, 2, 2};
        plc::wval_t bits{slots, nullptr, plc::DT_BOOL, 3, 3};
        char text[] = "abc";
        plc::wval_t str{nullptr, text, plc::DT_STR, 3, 3};
        const unsigned char* node = client.node_block();
        for (int round = 0; round < 16 && !stream->exhausted(); ++round) {
            try {
                client.open();
                // Whatever ended the connection before, a command never goes out before the
                // node exchange of the connection it is sent on.
                FUZZ_CHECK(node[omron::FINS_NODE_CONNECTED] == 1);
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
        }
        if (action == 1)
            for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_free(g);
        for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
        for (int i = 0; i < config.wreg_count; ++i) client.wreg_free(&config.wregs[i]);
    }
    plc::cfg_term(&config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = data[1];
    const uint8_t* rest = data + 2;
    const size_t left = size - 2;
    switch (data[0] % 3) {
    case 0: run(READS, plc::PLC_MODE_READ, 0, rest, left, chunk); break;
    case 1: run(READS, plc::PLC_MODE_READ, 1, rest, left, chunk); break;
    default: run(WRITES, plc::PLC_MODE_WRITE, 2, rest, left, chunk); break;
    }
    return 0;
}
