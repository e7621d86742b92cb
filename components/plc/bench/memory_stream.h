// A PLC replaying one prepared reply after every request, from memory: the decode benchmarks
// measure the client's own work, without a socket.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plc_connection.h"

namespace plc_bench {

namespace plc = corvantaquor::component::standard::commons::plc;

// Hands out one prepared reply per request, as many bytes as each receive asks for.
class MemoryStream : public plc::PlcConnection {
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

}  // namespace plc_bench
