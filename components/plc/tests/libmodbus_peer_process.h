// libmodbus's TCP server (tests/peer/libmodbus_peer.cpp, built with the tests) as a child
// process of a test, serving the table that pymodbus's script serves: started on a loopback port
// reserved for it, stopped by its process id, and read back with libmodbus's own client. The
// including target defines LIBMODBUS_PEER besides MODBUS_PEER_SCRIPT and MODBUS_PEER_PYTHON.
#pragma once

#include <stdlib.h>

#include "modbus_peer_process.h"

namespace corvantaquor::component::standard::commons::plc::testing {

class LibmodbusPeerProcess {
public:
    LibmodbusPeerProcess() : port_(reserved_.port()) {
        char path[] = "/tmp/libmodbus_peer_table_XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) ::close(fd);
        table_ = path;
        runCommand(std::string(MODBUS_PEER_PYTHON) + " " + MODBUS_PEER_SCRIPT + " 0 table > " + table_);
    }
    ~LibmodbusPeerProcess() {
        stop();
        unlink(table_.c_str());
    }
    LibmodbusPeerProcess(const LibmodbusPeerProcess&) = delete;
    LibmodbusPeerProcess& operator=(const LibmodbusPeerProcess&) = delete;

    bool start() {
        const std::string port = std::to_string(port_);
        const char* argv[] = {LIBMODBUS_PEER, port.c_str(), "serve", table_.c_str(), nullptr};
        return spawnServing(&pid_, argv, port_);
    }
    void stop() { stopChild(&pid_); }
    int port() const { return port_; }

    // libmodbus's client reads KIND ("holding" or "coils") and prints the values blank-separated.
    std::string readBack(const char* kind, int address, int count) const {
        return runCommand(std::string(LIBMODBUS_PEER) + " " + std::to_string(port_) + " read " + kind + " " +
                          std::to_string(address) + " " + std::to_string(count));
    }

private:
    PortReservation reserved_;
    int port_;
    pid_t pid_ = -1;
    std::string table_;
};

}  // namespace corvantaquor::component::standard::commons::plc::testing
