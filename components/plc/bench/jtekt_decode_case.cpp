// The computer link case of the decode benchmark: one multi-point read (0x98) of 176 points
// through grp_get (8 bool registers of 16 bit points, 2 int8 registers of 8 byte points, 4
// int16 registers of 8 word points: 96 reply data bytes), its reply gathered from memory,
// checked and spread over the registers, beside a loop that memcpy's each register's share of
// the same reply into the same buffers (the limit). Allocations per exchange are counted by the
// caller's operator new and must be 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "jtekt_cl_client.h"
#include "memory_stream.h"

namespace plc = corvantaquor::component::standard::commons::plc;

namespace {

struct Register {
    std::string address, type;
    int count, reply_bytes;
};

}  // namespace

int jtekt_decode_case(long rounds, long (*allocations)()) {
    std::vector<Register> regs;
    for (int i = 0; i < 8; ++i) regs.push_back({"X00" + std::to_string(i) + "0", "bool", 16, 2});
    for (int i = 0; i < 2; ++i) regs.push_back({"D00" + std::to_string(i) + "0", "int8", 8, 8});
    for (int i = 0; i < 4; ++i) regs.push_back({"D01" + std::to_string(i) + "0", "int16", 8, 16});
    std::string json = R"({"machine_id":3,"machine_sub_id":2,"enable_group_read":true,"registers":[)";
    for (size_t i = 0; i < regs.size(); ++i)
        json += (i ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i) + R"(","address":")" +
                regs[i].address + R"(","data_type":")" + regs[i].type + R"(","count":)" + std::to_string(regs[i].count) +
                R"(,"enable":true,"interval":100})";
    json += "]}";
    plc::_plc_t config{};
    if (plc::cfg_init(json.c_str(), &config, plc::PLC_MODE_READ) != 0) {
        fprintf(stderr, "configuration refused\n");
        return 1;
    }
    const int data_bytes = 96;
    std::vector<unsigned char> reply = {0x80, 0x00, data_bytes + 1, 0x00, 0x98};
    for (int i = 0; i < data_bytes; ++i) reply.push_back(static_cast<unsigned char>(i * 29));
    int failures = 0;
    {
        plc::jtekt::ComputerLinkClient client(&config.pctx, plc::jtekt::CL_SUB_PLUS, std::make_unique<plc_bench::MemoryStream>(reply));
        for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
        plc::_rgrp_t* group = config.groups;
        client.grp_init(group);
        const auto* request = static_cast<const plc::jtekt::_grp_req_info*>(group->proto);
        if (request == nullptr || request->next != nullptr || request->point_cnt != 176 ||
            request->req_data_size != data_bytes) {
            fprintf(stderr, "unexpected requests\n");
            failures = 1;
        } else {
            client.grp_get(group);  // warm
            const long before = allocations();
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < rounds; ++i) client.grp_get(group);
            const auto t1 = std::chrono::steady_clock::now();
            const long allocated = allocations() - before;
            for (int i = 0; i < config.reg_count; ++i)
                if (config.regs[i].valid != 1) failures = 1;

            // The limit: each register's share of the same reply copied into its buffer.
            const unsigned char* data = reply.data() + 5;
            volatile unsigned char keep = 0;
            const auto t2 = std::chrono::steady_clock::now();
            for (long i = 0; i < rounds; ++i) {
                int at = 0;
                for (int k = 0; k < config.reg_count; ++k) {
                    memcpy(config.regs[k].data, data + at, static_cast<size_t>(regs[k].reply_bytes));
                    at += regs[k].reply_bytes;
                }
                keep = keep + static_cast<unsigned char*>(config.regs[i % config.reg_count].data)[0];
            }
            const auto t3 = std::chrono::steady_clock::now();
            const double decode = std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
            const double copy = std::chrono::duration<double, std::nano>(t3 - t2).count() / rounds;
            printf("%-14s decode+place %8.1f ns  memcpy %6.1f ns  ratio %5.1f  allocations/exchange %ld\n",
                   "0x98 176 pts", decode, copy, decode / copy, allocated / rounds);
            if (allocated != 0) failures = 1;
        }
        client.grp_free(group);
        for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    }
    plc::cfg_term(&config);
    return failures;
}
