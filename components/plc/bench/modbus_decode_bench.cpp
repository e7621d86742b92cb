// Decoding and placing a Modbus TCP reply beside a plain memcpy of the same bytes: a
// 125-register reply (int16 x 125, through reg_get) and a 2000-bit reply (eight bool registers
// of 250 read as one group request, through grp_get) over an in-memory connection that hands the reply out as a peer would (header,
// count, data). The copy is the limit; the ratio is printed, and so are the allocations per
// exchange (counted by the global operator new), which must be 0.
//
//   modbus_decode_bench [--tiny] [PART-OF-A-LABEL]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cfg.h"
#include "modbus_client.h"

namespace plc = corvantaquor::component::standard::commons::plc;

// The computer link multi-point read (bench/jtekt_decode_case.cpp); its line is printed there.
int jtekt_decode_case(long rounds, long (*allocations)());
using Clock = std::chrono::steady_clock;


namespace {

// Replays one reply on every request.
class Replay : public plc::PlcConnection {
public:
    bool connect() override { return true; }
    void close() override {}
    int send(unsigned char*, size_t len, event_t*) override {
        at = 0;
        return static_cast<int>(len);
    }
    int receive(unsigned char* buf, size_t len, event_t*) override {
        size_t n = std::min(len, reply.size() - at);
        memcpy(buf, reply.data() + at, n);
        at += n;
        return static_cast<int>(n);
    }
    const std::string& get_host() const override { return host; }
    unsigned short get_port() const override { return 0; }
    unsigned short get_conn_timeout() const override { return 0; }
    unsigned short get_timeout() const override { return 0; }
    std::vector<unsigned char> reply;
    size_t at = 0;
    std::string host;
};

class Client : public plc::modbus::ModbusTcpClient {
public:
    explicit Client(plc::pctx_t* ctx) : ModbusTcpClient(ctx) {
        auto r = std::make_unique<Replay>();
        replay = r.get();
        conn = std::move(r);
    }
    Replay* replay;
};

struct Result {
    double decode_ns, copy_ns;
    long allocations;  // over all measured exchanges
    long exchanges;
};

// Times `rounds` reads of the configured registers against the reply (MBAP header made here,
// then the PDU), beside a memcpy of the same reply bytes, and counts the allocations of the reads.
Result measure(const std::string& registers, const std::vector<unsigned char>& pdu, long rounds) {
    plc::_plc_t config{};
    if (plc::cfg_init(registers.c_str(), &config, plc::PLC_MODE_READ) != 0) {
        fprintf(stderr, "configuration refused\n");
        exit(1);
    }
    Client client(&config.pctx);
    for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
    // Several registers are read as their group (one request), one register by itself.
    const bool group = config.reg_count > 1;
    if (group) client.grp_init(config.groups);
    plc::_reg_t* reg = &config.regs[0];
    auto read = [&] {
        if (group)
            client.grp_get(config.groups);
        else
            client.reg_get(reg);
    };
    std::vector<unsigned char>& reply = client.replay->reply;
    reply = {0, 0, 0, 0, static_cast<unsigned char>((pdu.size() + 1) >> 8), static_cast<unsigned char>(pdu.size() + 1), 255};
    reply.insert(reply.end(), pdu.begin(), pdu.end());

    // The fastest of ten batches for each side: the machine's other work only ever adds time.
    constexpr int BATCHES = 10;
    const long per_batch = rounds / BATCHES > 0 ? rounds / BATCHES : 1;
    read();  // warm
    const long before = allocation_count();
    double decode_ns = 1e300;
    for (int b = 0; b < BATCHES; ++b) {
        auto t0 = Clock::now();
        for (long i = 0; i < per_batch; ++i) read();
        decode_ns = std::min(decode_ns, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per_batch);
    }
    const long allocations = allocation_count() - before;
    if (reg->valid != 1) {
        fprintf(stderr, "read failed\n");
        exit(1);
    }

    std::vector<unsigned char> sink(reply.size());
    volatile unsigned char keep = 0;
    double copy_ns = 1e300;
    for (int b = 0; b < BATCHES; ++b) {
        auto t0 = Clock::now();
        for (long i = 0; i < per_batch; ++i) {
            memcpy(sink.data(), reply.data(), reply.size());
            keep = keep + sink[i % sink.size()];
        }
        copy_ns = std::min(copy_ns, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per_batch);
    }
    if (group) client.grp_free(config.groups);
    for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    plc::cfg_term(&config);
    return {decode_ns, copy_ns, allocations, per_batch * BATCHES};
}

// ---- One function per case: its registers and its reply. ----

// Function 3, 125 registers read as one int16 register of 125 elements (reg_get).
Result modbus_125_registers(long rounds) {
    std::vector<unsigned char> pdu = {3, 250};
    for (int i = 0; i < 250; ++i) pdu.push_back(static_cast<unsigned char>(i));
    return measure(R"({"registers":[{"name":"a","address":"0","data_type":"int16","count":125,"enable":true,"interval":100}]})",
                   pdu, rounds);
}

// Function 1, 2000 bits: a bool register holds at most 255 elements, so eight of 250 make one
// 2000-bit group request (grp_get).
Result modbus_2000_bits(long rounds) {
    std::vector<unsigned char> pdu = {1, 250};
    for (int i = 0; i < 250; ++i) pdu.push_back(static_cast<unsigned char>(i * 37));
    std::string registers = R"({"registers":[)";
    for (int i = 0; i < 8; ++i)
        registers += std::string(i ? "," : "") + R"({"name":"b)" + std::to_string(i) + R"(","address":")" +
                     std::to_string(250 * i) + R"(","data_type":"bool","count":250,"enable":true,"interval":100})";
    return measure(registers + "]}", pdu, rounds);
}

struct Case {
    const char* label;
    Result (*run)(long rounds);
};
const Case CASES[] = {
    {"125 registers", modbus_125_registers},
    {"2000 bits", modbus_2000_bits},
};

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const long rounds = tiny ? 100 : 200000;
    const char* only = argc > 1 + tiny ? argv[1 + tiny] : "";  // a part of one case's label
    int failures = 0;
    for (const Case& c : CASES) {
        if (strstr(c.label, only) == nullptr) continue;
        const Result r = c.run(rounds);
        printf("%-14s decode+place %8.1f ns  memcpy %6.1f ns  ratio %5.1f  allocations/exchange %g\n", c.label,
               r.decode_ns, r.copy_ns, r.decode_ns / r.copy_ns, double(r.allocations) / double(r.exchanges));
        if (r.allocations != 0) ++failures;
    }
    failures += jtekt_decode_case(rounds, [] { return g_allocations.load(); });
    return failures == 0 ? 0 : 1;
}
