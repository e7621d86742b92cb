// The byte stream the PLC reply fuzz targets feed their clients: the bytes of the fuzz input,
// chunk bytes per receive (0: the peer hangs up), the end of the input a time-out. connect
// reports a new connection only when it was closed, as TcpPlcConnection does; sends and
// receives on a closed stream fail as on a closed socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "plc_connection.h"

namespace plcfuzz {

namespace plc = corvantaquor::component::standard::commons::plc;

class FuzzStream : public plc::PlcConnection {
public:
    // max_send: the largest request the client may ever send.
    FuzzStream(const uint8_t* data, size_t size, size_t chunk, size_t max_send)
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
        const size_t n = std::min(std::min(len, chunk_), size_ - at_);
        if (n == 0) return 0;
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

}  // namespace plcfuzz
