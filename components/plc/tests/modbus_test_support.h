// A scripted byte-stream connection for the Modbus clients: it keeps what was sent, hands out the
// queued reply bytes at most `chunk` per receive (a reply split over many receives), answers 0
// once the queue is empty (the peer closed) or times out when told to, and counts closes.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "modbus_client.h"

namespace corvantaquor::component::standard::commons::plc::testing {

class ScriptedConnection : public PlcConnection {
public:
    bool connect() override {
        open = true;
        return true;
    }
    void close() override {
        open = false;
        ++closes;
    }
    int send(unsigned char* buf, size_t len, event_t*) override {
        sent.emplace_back(buf, buf + len);
        return static_cast<int>(len);
    }
    int receive(unsigned char* buf, size_t len, event_t*) override {
        if (reply.empty() && timeout_when_empty)
            throw PlcNetworkException("Socket timeout", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, host, 502, 500,
                                      PlcNetworkException::RECEIVE);
        size_t n = std::min({len, reply.size(), chunk});
        for (size_t i = 0; i < n; ++i) {
            buf[i] = reply.front();
            reply.pop_front();
        }
        return static_cast<int>(n);
    }
    const std::string& get_host() const override { return host; }
    unsigned short get_port() const override { return 502; }
    unsigned short get_conn_timeout() const override { return 500; }
    unsigned short get_timeout() const override { return 500; }

    void queue(const std::vector<unsigned char>& bytes) { reply.insert(reply.end(), bytes.begin(), bytes.end()); }

    std::string host = "scripted";
    std::deque<unsigned char> reply;
    std::vector<std::vector<unsigned char>> sent;
    size_t chunk = 1400;
    bool timeout_when_empty = false;  // a silent peer: the receive times out instead of reading 0
    bool open = false;
    int closes = 0;
};

}  // namespace corvantaquor::component::standard::commons::plc::testing
