// What the protocols' reply fuzz targets share: the PLC as they see it (the fuzz input as a
// byte stream, handed out chunk bytes per receive, 0: the peer hangs up, its end a time-out),
// the invariant every read keeps, and the release of a client's records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cfg.h"
#include "fuzz_check.h"
#include "plc_connection.h"

namespace plc_fuzz {

namespace plc = corvantaquor::component::standard::commons::plc;

class Stream : public plc::PlcConnection {
public:
    // max_send: the largest frame the client may build (its request buffer).
    Stream(const uint8_t* data, size_t size, size_t chunk, size_t max_send = 1024)
        : data_(data), size_(size), chunk_(chunk), max_send_(max_send), host_("fuzz") {}
    bool connect() override {
        if (open_) return false;
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    int send(unsigned char*, size_t len, event_t*) override {
        check_open(plc::PlcNetworkException::SEND);
        FUZZ_CHECK(len <= max_send_);
        return static_cast<int>(len);
    }
    int receive(unsigned char* buf, size_t len, event_t*) override {
        check_open(plc::PlcNetworkException::RECEIVE);
        FUZZ_CHECK(len > 0 && len <= plc::TcpPlcConnection::MAX_TRANSFER);
        if (at_ == size_)
            throw plc::PlcNetworkException("Socket timeout", plc::PLC_ERROR_CAUSE_NETWORK_TIMEOUT, host_, 0, 500u,
                                           plc::PlcNetworkException::RECEIVE);
        size_t n = std::min(std::min(len, chunk_), size_ - at_);
        // A zero chunk stands for the peer hanging up.
        if (n == 0 || chunk_ == 0) return 0;
        memcpy(buf, data_ + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    bool exhausted() const { return at_ == size_; }
    const std::string& get_host() const override { return host_; }
    unsigned short get_port() const override { return 0; }
    unsigned short get_conn_timeout() const override { return 0; }
    unsigned short get_timeout() const override { return 0; }

private:
    void check_open(plc::PlcNetworkException::OPERATION operation) {
        if (!open_)
            throw plc::PlcNetworkException("Connection is disconnected", plc::PLC_ERROR_CAUSE_CONN_REFUSED, host_, 0,
                                           operation);
    }
    const uint8_t* data_;
    size_t size_, at_ = 0, chunk_, max_send_;
    bool open_ = false;
    std::string host_;
};

// A boolean element read is 0 or 1, whatever the reply held.
inline void check_values(const plc::_plc_t& config) {
    for (int i = 0; i < config.reg_count; ++i) {
        const plc::_reg_t& reg = config.regs[i];
        if (!reg.valid || reg.dtype != plc::DT_BOOL) continue;
        for (int k = 0; k < reg.data_size; ++k) FUZZ_CHECK(static_cast<const uint8_t*>(reg.data)[k] <= 1);
    }
}

// The client's records of every register (and of the groups when they were set up).
template <typename Client>
void free_records(Client& client, plc::_plc_t& config, bool groups) {
    if (groups)
        for (plc::_rgrp_t* g = config.groups; g != nullptr; g = g->next) client.grp_free(g);
    for (int i = 0; i < config.reg_count; ++i) client.reg_free(&config.regs[i]);
    for (int i = 0; i < config.wreg_count; ++i) client.wreg_free(&config.wregs[i]);
}

}  // namespace plc_fuzz
