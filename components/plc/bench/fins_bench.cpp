// The FINS client's group read beside its limit, in one run: a multiple memory area read (01 04)
// reply of 167 elements (167 int16 registers, 531 bytes) gathered from an in-memory byte stream,
// checked entry by entry and placed by exec_grp_read, beside a plain loop that memcpy's the same
// data bytes into the same 167 register buffers. Allocations per exchange are counted through
// operator new (the tiny run fails on any). The framework's own log function is used with its
// default level (INFO): the exchange's DEBUG lines must cost a compare, not a format.
//
//   fins_bench [--tiny]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "omron_fins_client.h"
#include "plc_bench_support.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace omron = plc::omron;

namespace {

constexpr int ELEMENTS = 167;

// "FINS", the length, FINS frame send, error 0, the response header with 01 04 and end codes 0,
// then per element the area code 0x82 and two data bytes.
std::vector<unsigned char> reply_of(int elements) {
    const size_t length = 22 + 3 * static_cast<size_t>(elements);
    std::vector<unsigned char> r = {'F', 'I', 'N', 'S', 0, 0, static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length), 0, 0, 0, 2, 0, 0, 0, 0,
                                    0xC0, 0, 2, 0, 0, 0, 0, 0, 0, 0x50, 1, 4, 0, 0};
    for (int i = 0; i < elements; ++i) {
        r.push_back(0x82);
        r.push_back(static_cast<unsigned char>(i * 7));
        r.push_back(static_cast<unsigned char>(i * 13));
    }
    return r;
}

std::string group_json(int registers) {
    std::string json = R"({"machine_id":4,"enable_group_read":true,"registers":[)";
    for (int i = 0; i < registers; ++i)
        json += (i ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i) + R"(","address":"D)" +
                std::to_string(i) + R"(","data_type":"int16","enable":true,"interval":100})";
    return json + "]}";
}

int decode(bool tiny) {
    plc::_plc_t config{};
    if (plc::cfg_init(group_json(ELEMENTS).c_str(), &config, plc::PLC_MODE_READ) != 0) return 1;
    const std::vector<unsigned char> reply = reply_of(ELEMENTS);
    int failed = 0;
    {
        omron::FinsClient client(&config.pctx, std::make_unique<MemoryStream>(reply));
        for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
        plc::_rgrp_t* group = config.groups;
        client.grp_init(group);
        if (group->req_count != 1 || group->reqs->wcnt != ELEMENTS) {
            fprintf(stderr, "decode: expected one request of %d elements\n", ELEMENTS);
            failed = 1;
        }
        std::vector<unsigned char*> targets;
        for (int i = 0; i < group->reg_array_count; ++i)
            targets.push_back(static_cast<unsigned char*>(group->reg_array[i]->data));
        const int iterations = tiny ? 100 : 200000;
        const int rounds = tiny ? 1 : 5;
        const long before = g_allocations.load();
        const double client_ns =
            best_ns(rounds, iterations, [&] { client.exec_grp_read(&config.pctx, group, group->reqs); });
        const long allocations = g_allocations.load() - before;
        const unsigned char* source = reply.data() + 30;
        const double copy_ns = best_ns(rounds, iterations, [&] {
            for (size_t i = 0; i < targets.size(); ++i) memcpy(targets[i], source + 3 * i + 1, 2);
            __asm__ __volatile__("" ::: "memory");
        });
        client.exec_grp_read(&config.pctx, group, group->reqs);
        for (int i = 0; i < group->reg_array_count; ++i) {
            const auto* data = static_cast<const unsigned char*>(group->reg_array[i]->data);
            const unsigned char* wire = source + 3 * i + 1;
            if (!group->reg_array[i]->valid || data[0] != wire[1] || data[1] != wire[0]) failed = 1;
        }
        printf("decode   01 04 multiple read 167 elements: client %.0f ns, memcpy loop %.0f ns, ratio %.2f, "
               "allocations/exchange %.3f\n",
               client_ns, copy_ns, client_ns / copy_ns,
               static_cast<double>(allocations) / (static_cast<double>(iterations) * rounds));
        if (allocations != 0) failed = 1;
        client.grp_free(group);
        for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    }
    plc::cfg_term(&config);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const int failed = decode(tiny);
    if (failed) fprintf(stderr, "fins_bench: failed\n");
    return failed;
}
