// MC protocol 3E client hot paths beside their limits, in one run:
//
//   decode    a random-read reply of 192 word points (192 int16 registers) gathered from an
//             in-memory byte stream, checked and distributed by get_one_grp, beside a plain loop
//             that memcpy's the same bytes into the same 192 register buffers (the limit);
//             allocations per exchange counted through operator new
//   exchange  one batch read (reg_get) over loopback to a small 3E peer, beside a plain
//             blocking send/recv loop with the same request and reply bytes on a raw socket
//
// Log lines are dropped here (a production log level above DEBUG), so the figures are the
// client's own work.
//
//   mc_bench [--tiny]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "cfg.h"
#include "m_3e_client.h"
#include "memory_stream.h"
#include "plc_bench_support.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace mc = plc::mitsubishi;
using Clock = std::chrono::steady_clock;

// Times the client's decoding and its round trip, each next to a bare version of the same work,
// and prints the ratio. decode() feeds a prepared reply from memory and also counts allocations;
// exchange() talks to a Peer thread over loopback. Both build their registers from a JSON
// configuration through cfg_init, set up the client, measure with best_ns and release in the
// reverse direction: client resources first, cfg_term last. Each returns 0 or 1, and main turns
// that into the exit status.
extern "C" void quor_log(int, const char*, ...) {}
// Code that asks for the level before it formats a DEBUG line sees INFO and can skip the
// formatting.
extern "C" int quor_current_loglevel(void) { return QUOR_LOG_LEVEL_INFO; }

namespace {

using plc_bench::MemoryStream;

// Builds a whole 3E reply. The length field is little-endian and counts the two end code bytes as
// well as the data: 384 data bytes give 386 = 0x0182, sent as 0x82 0x01. The data starts at offset
// 11, after 7 fixed bytes, the length and a zero end code; four data bytes make a frame of 15.
std::vector<unsigned char> reply_of(size_t data_bytes) {
    std::vector<unsigned char> r = {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
    r.push_back(static_cast<unsigned char>((data_bytes + 2) & 0xFF));
    r.push_back(static_cast<unsigned char>((data_bytes + 2) >> 8));
    r.push_back(0);
    r.push_back(0);
    for (size_t i = 0; i < data_bytes; ++i) r.push_back(static_cast<unsigned char>(i * 7));
    return r;
}

// Registers D0, D1 and so on, one word each, so the number of registers is also the number of
// points in the group read.
std::string group_json(int registers) {
    std::string json = R"({"machine_id":1,"enable_group_read":true,"registers":[)";
    for (int i = 0; i < registers; ++i)
        json += (i ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i) + R"(","address":"D)" +
                std::to_string(i) + R"(","data_type":"int16","enable":true,"interval":100})";
    return json + "]}";
}

int decode(bool tiny) {
    plc::_plc_t config{};
    if (plc::cfg_init(group_json(192).c_str(), &config, plc::PLC_MODE_READ) != 0) return 1;
    const std::vector<unsigned char> reply = reply_of(2 * 192);
    int failed = 0;
    {
        // The client holds a pointer into config, so this block ends its life before cfg_term
        // runs.
        mc::M3eClient client(&config.pctx, std::make_unique<MemoryStream>(reply));
        for (int i = 0; i < config.reg_count; ++i) client.reg_init(&config.regs[i]);
        plc::_rgrp_t* group = config.groups;
        client.grp_init(group);
        // The prepared reply fits exactly one request for 192 points; with any other split the two
        // timings would not cover the same bytes.
        if (group->req_count != 1 || group->reqs->point != 192) {
            fprintf(stderr, "decode: expected one request of 192 points\n");
            failed = 1;
        }
        // Collected before the measurement, so that the plain loop pays for the copies alone and
        // not for finding the buffers.
        std::vector<unsigned char*> targets;
        for (int i = 0; i < group->reg_array_count; ++i)
            targets.push_back(static_cast<unsigned char*>(group->reg_array[i]->data));
        const int iterations = tiny ? 100 : 200000;
        const int rounds = tiny ? 1 : 5;
        const long before = g_allocations.load();
        const double client_ns = best_ns(rounds, iterations, [&] { client.get_one_grp(&config.pctx, group, group->reqs); });
        const long allocations = g_allocations.load() - before;
        const unsigned char* source = reply.data() + 11;
        const double copy_ns = best_ns(rounds, iterations, [&] {
            for (size_t i = 0; i < targets.size(); ++i) memcpy(targets[i], source + 2 * i, 2);
            // Tells the compiler that memory may be read here; without it the repeated copies
            // could be dropped as having no effect.
            __asm__ __volatile__("" ::: "memory");
        });
        for (int i = 0; i < group->reg_array_count; ++i)
            if (!group->reg_array[i]->valid || memcmp(group->reg_array[i]->data, source + 2 * i, 2) != 0) failed = 1;
        printf("decode   3E random read 192 points: client %.0f ns, memcpy loop %.0f ns, ratio %.2f, allocations/exchange %.3f\n",
               client_ns, copy_ns, client_ns / copy_ns,
               static_cast<double>(allocations) / (static_cast<double>(iterations) * rounds));
        // The raw count decides, not the printed average: a single allocation in 5 x 200000
        // exchanges would print as 0.000 and still fail.
        if (allocations != 0) failed = 1;
        client.grp_free(group);
        for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    }
    plc::cfg_term(&config);
    return failed;
}

// A 3E peer answering every 21-byte request with one 15-byte reply (two words), for one
// connection after another.
class Peer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns.
    Peer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept fail, which ends serve(). The descriptor is closed
    // only after the join, while no thread uses it any more. A connection still open would keep
    // serve() in recv and the join waiting, so clients must close theirs first.
    ~Peer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        const std::vector<unsigned char> reply = reply_of(4);
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            unsigned char request[21];
            size_t have = 0;
            ssize_t n;
            // TCP may deliver a request in pieces. At most the missing bytes are asked for, so
            // have never passes 21 and the next request starts at the front of the buffer. Zero or
            // an error ends this connection, and serve() goes back to accept.
            while ((n = recv(client, request + have, sizeof request - have, 0)) > 0) {
                have += static_cast<size_t>(n);
                if (have < sizeof request) continue;
                have = 0;
                send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(client);
        }
    }
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

int exchange(bool tiny) {
    // Declared first and therefore destroyed last, after both connections below are closed.
    Peer peer;
    const std::string json = R"({"machine_id":1,"host":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                             R"(,"registers":[{"name":"a","address":"D0","data_type":"int16","count":2,"enable":true,"interval":100}]})";
    plc::_plc_t config{};
    if (plc::cfg_init(json.c_str(), &config, plc::PLC_MODE_READ) != 0) return 1;
    int failed = 0;
    const int iterations = tiny ? 50 : 20000;
    const int rounds = tiny ? 1 : 3;
    double client_us = 0, plain_us = 0;
    {
        mc::M3eClient client(&config.pctx);
        client.reg_init(&config.regs[0]);
        client.open();
        // best_ns yields nanoseconds per call; the division by 1000 gives microseconds.
        client_us = best_ns(rounds, iterations, [&] { client.reg_get(&config.regs[0]); }) / 1000;
        if (!config.regs[0].valid) failed = 1;
        client.reg_free(&config.regs[0]);
        client.close();
    }
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer.port());
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Small requests go out at once instead of waiting to be merged; the peer sets the same
        // option for its replies.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The 12 counts the bytes after the length field: 9 + 12 = 21, the size the peer waits for
        // before it answers.
        unsigned char request[21] = {0x50, 0, 0, 0xFF, 0xFF, 3, 0, 12, 0, 4, 0, 1, 4, 0, 0, 0, 0, 0, 0xA8, 2, 0};
        unsigned char reply[64];
        plain_us = best_ns(rounds, iterations, [&] {
            send(fd, request, sizeof request, MSG_NOSIGNAL);
            size_t have = 0;
            // The reply is complete at 15 bytes, 11 before the data and two words, and may arrive
            // in several pieces.
            while (have < 15) {
                const ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
                if (n <= 0) {
                    failed = 1;
                    // Leaves only this one iteration; the failure is remembered in failed and
                    // reported at the end.
                    return;
                }
                have += static_cast<size_t>(n);
            }
        }) / 1000;
        close(fd);
    }
    printf("exchange 3E batch read over loopback: client %.1f us, plain send/recv %.1f us, ratio %.2f\n", client_us,
           plain_us, client_us / plain_us);
    plc::cfg_term(&config);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && strcmp(argv[1], "--tiny") == 0;
    // The single | evaluates both sides, so a failed decode does not keep the exchange from
    // running.
    const int failed = decode(tiny) | exchange(tiny);
    if (failed) fprintf(stderr, "mc_bench: a check failed\n");
    return failed;
}
