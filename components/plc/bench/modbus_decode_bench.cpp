// Decoding and placing a Modbus TCP reply beside a plain memcpy of the same bytes: a
// 125-register reply (int16 x 125, through reg_get) and a 2000-bit reply (eight bool registers
// of 250 read as one group request, through grp_get) over an in-memory connection that hands the
// reply out as a peer would (header, count, data). The copy of the reply is the limit; a bit
// reply places eight times the bytes it brings, so the copy of the placed bytes is shown beside
// it. The in-memory peer's own part (taking the request, handing out the reply in three receives:
// the copies a socket's receives would make) is measured alone and taken off, which leaves the
// client's own decoding and placing; both figures are printed. The sides alternate over short
// batches (the machine is shared): the best batch of each and the median of the per-batch ratios
// are printed, and so are the allocations per exchange (counted by the global operator new),
// which must be 0.
//
//   modbus_decode_bench [--tiny] [PART-OF-A-LABEL]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cfg.h"
#include "memory_stream.h"
#include "modbus_client.h"

namespace plc = corvantaquor::component::standard::commons::plc;

// The computer link multi-point read (bench/jtekt_decode_case.cpp); its line is printed there.
int jtekt_decode_case(long rounds, long (*allocations)());
using Clock = std::chrono::steady_clock;

namespace {

// A TCP client whose connection replays the prepared reply.
class Client : public plc::modbus::ModbusTcpClient {
public:
    Client(plc::pctx_t* ctx, std::vector<unsigned char> reply) : ModbusTcpClient(ctx) {
        conn = std::make_unique<plc_bench::MemoryStream>(std::move(reply));
    }
};

struct Result {
    double decode_ns, copy_ns, placed_copy_ns;  // best batches
    double peer_ns;                             // best batch of the in-memory peer's own part
    double ratio;                               // median of the per-batch ratios to the reply's copy
    double own_ratio;                           // the same for the client's own part (peer's part taken off)
    size_t reply_bytes, placed_bytes;
    long allocations;  // over all measured exchanges
    long exchanges;
};

template <typename F>
double batch_ns(long n, F f) {
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
}

// Times `rounds` reads of the configured registers against the reply (MBAP header made here,
// then the PDU), beside memcpys of the reply and of the bytes the read places, and counts the
// allocations of the reads.
Result measure(const std::string& registers, const std::vector<unsigned char>& pdu, long rounds) {
    plc::_plc_t config{};
    if (plc::cfg_init(registers.c_str(), &config, plc::PLC_MODE_READ) != 0) {
        fprintf(stderr, "configuration refused\n");
        exit(1);
    }
    const unsigned char mbap[7] = {
        0, 0, 0, 0, static_cast<unsigned char>((pdu.size() + 1) >> 8), static_cast<unsigned char>(pdu.size() + 1), 255};
    std::vector<unsigned char> reply(sizeof(mbap) + pdu.size());
    std::copy(mbap, mbap + sizeof(mbap), reply.begin());
    std::copy(pdu.begin(), pdu.end(), reply.begin() + sizeof(mbap));
    Client client(&config.pctx, reply);
    size_t placed = 0;
    for (int i = 0; i < config.reg_count; ++i) {
        client.reg_init(&config.regs[i]);
        placed += static_cast<size_t>(config.regs[i].count) * static_cast<size_t>(config.regs[i].dtype_size);
    }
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

    // The copies' buffers apart from everything else, each on its own cache lines.
    std::vector<unsigned char> sink(reply.size() + 4096), from(placed + 4096, 1), to(placed + 4096);
    volatile unsigned char keep = 0;
    auto copy_reply = [&] {
        memcpy(sink.data(), reply.data(), reply.size());
        keep = keep + sink[0];
    };
    auto copy_placed = [&] {
        memcpy(to.data(), from.data(), placed);
        keep = keep + to[0];
    };

    // The in-memory peer's own part of an exchange, measured alone: the request taken and the reply
    // handed out in the client's three receives (header, count, data), through the connection's
    // virtual calls as the client makes them. Taken off the exchange, it leaves the client's own
    // decoding and placing.
    std::unique_ptr<plc::PlcConnection> peer = std::make_unique<plc_bench::MemoryStream>(reply);
    plc::PlcConnection* link = peer.get();
    asm volatile("" : "+r"(link));  // called as the client calls it, not resolved at compile time
    unsigned char request[12] = {}, scratch[260];
    const size_t data = reply.size() - 9;
    auto peer_part = [&] {
        link->send(request, sizeof(request), nullptr);
        link->receive(scratch, 8, nullptr);
        link->receive(scratch + 8, 1, nullptr);
        link->receive(scratch + 9, data, nullptr);
        keep = keep + scratch[9];
    };

    constexpr int BATCHES = 31;
    const long per_batch = rounds / BATCHES > 0 ? rounds / BATCHES : 1;
    read();  // warm
    Result r{1e300, 1e300, 1e300, 1e300, 0, 0, reply.size(), placed, 0, per_batch * BATCHES};
    std::vector<double> ratios, own_ratios;
    long allocations = 0;
    for (int b = 0; b < BATCHES; ++b) {
        const long before = allocation_count();
        const double decode = batch_ns(per_batch, read);
        allocations += allocation_count() - before;
        const double copy = batch_ns(per_batch, copy_reply);
        const double peer_ns = batch_ns(per_batch, peer_part);
        r.placed_copy_ns = std::min(r.placed_copy_ns, batch_ns(per_batch, copy_placed));
        r.decode_ns = std::min(r.decode_ns, decode);
        r.copy_ns = std::min(r.copy_ns, copy);
        r.peer_ns = std::min(r.peer_ns, peer_ns);
        ratios.push_back(decode / copy);
        own_ratios.push_back((decode - peer_ns) / copy);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(own_ratios.begin(), own_ratios.end());
    r.ratio = ratios[ratios.size() / 2];
    r.own_ratio = own_ratios[own_ratios.size() / 2];
    r.allocations = allocations;
    if (reg->valid != 1) {
        fprintf(stderr, "read failed\n");
        exit(1);
    }
    if (group) client.grp_free(config.groups);
    for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    plc::cfg_term(&config);
    return r;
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
        printf("%-14s decode+place %7.1f ns  memcpy of the reply (%zu B) %5.1f ns  ratio %5.1f (median of batches %5.1f)"
               "  allocations/exchange %g\n",
               c.label, r.decode_ns, r.reply_bytes, r.copy_ns, r.decode_ns / r.copy_ns, r.ratio,
               double(r.allocations) / double(r.exchanges));
        const double own = r.decode_ns - r.peer_ns;
        printf("%-14s of which the in-memory peer %5.1f ns; the client's own decoding and placing %5.1f ns  ratio %5.1f"
               " (median of batches %5.1f)\n",
               "", r.peer_ns, own, own / r.copy_ns, r.own_ratio);
        if (r.placed_bytes > 2 * r.reply_bytes)
            printf("%-14s memcpy of the placed values (%zu B) %5.1f ns  ratio %5.1f (the client's own %5.1f)\n", "",
                   r.placed_bytes, r.placed_copy_ns, r.decode_ns / r.placed_copy_ns, own / r.placed_copy_ns);
        if (r.allocations != 0) ++failures;
    }
    failures += jtekt_decode_case(rounds, [] { return g_allocations.load(); });
    return failures == 0 ? 0 : 1;
}
