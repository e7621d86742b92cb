// Shared by the PLC benchmarks: the allocation counter (every ordinary operator new and delete
// replaced; include this header in one source file of a benchmark program only), the in-memory
// peer that replays a prepared reply, and the best of several timed rounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plc_connection.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Every ordinary form is replaced, so that whatever allocates through one frees through its pair;
// out of line, so the compiler never pairs an inlined free with operator new.
__attribute__((noinline)) void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace bench_plc = corvantaquor::component::standard::commons::plc;

// Hands out one prepared reply per request, as many bytes as each receive asks for.
class MemoryStream : public bench_plc::PlcConnection {
public:
    explicit MemoryStream(std::vector<unsigned char> reply) : reply_(std::move(reply)), host_("memory") {}
    bool connect() override { return true; }
    void close() override {}
    int send(unsigned char*, size_t len, event_t*) override {
        at_ = 0;
        return static_cast<int>(len);
    }
    int receive(unsigned char* buf, size_t len, event_t*) override {
        const size_t n = std::min(len, reply_.size() - at_);
        memcpy(buf, reply_.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    const std::string& get_host() const override { return host_; }
    unsigned short get_port() const override { return 0; }
    unsigned short get_conn_timeout() const override { return 0; }
    unsigned short get_timeout() const override { return 0; }

private:
    std::vector<unsigned char> reply_;
    size_t at_ = 0;
    std::string host_;
};

template <typename F>
double best_ns(int rounds, int iterations, F f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) f();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / iterations;
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace
