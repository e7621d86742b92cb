// pymodbus's TCP server (tests/peer/modbus_peer.py) as a child process of a test: started on a
// free loopback port, stopped by its process id, and read back with pymodbus's own client.
// Tests of the library and tests of components in a running core share it; the including
// target defines MODBUS_PEER_SCRIPT and MODBUS_PEER_PYTHON.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

extern char** environ;

namespace corvantaquor::component::standard::commons::plc::testing {

inline int freeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Runs a command and gives its standard output without trailing newlines.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), p) != nullptr) out += chunk.data();
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A child process of the test by its id: started with argv (argv[0] the program's path) unless
// one runs already, ended by SIGTERM and reaped.
inline bool spawnChild(pid_t* pid, const char* const argv[]) {
    if (*pid > 0) return true;
    return posix_spawn(pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
}
inline void stopChild(pid_t* pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

class ModbusPeerProcess {
public:
    ModbusPeerProcess() : port_(freeLoopbackPort()) {}
    ~ModbusPeerProcess() { stop(); }
    ModbusPeerProcess(const ModbusPeerProcess&) = delete;
    ModbusPeerProcess& operator=(const ModbusPeerProcess&) = delete;

    // Starts serving on the same port each time, so a client configured once finds it again.
    bool start() {
        const std::string port = std::to_string(port_);
        const char* argv[] = {MODBUS_PEER_PYTHON, MODBUS_PEER_SCRIPT, port.c_str(), "serve", nullptr};
        return spawnChild(&pid_, argv);
    }
    // Serves the same table with the replies to requests at the script's HOOK_ADDRESS spoiled
    // as MODE says (see the script); each connection made and gone is a line in LOG.
    bool startHooked(const std::string& mode, const std::string& log) {
        const std::string port = std::to_string(port_);
        const char* argv[] = {MODBUS_PEER_PYTHON, MODBUS_PEER_SCRIPT, port.c_str(), "hook", mode.c_str(), log.c_str(),
                              nullptr};
        return spawnChild(&pid_, argv);
    }
    void stop() { stopChild(&pid_); }
    int port() const { return port_; }

    // pymodbus's client reads KIND ("holding" or "coils") and prints the values blank-separated.
    std::string readBack(const char* kind, int address, int count) const {
        return runCommand(std::string(MODBUS_PEER_PYTHON) + " " + MODBUS_PEER_SCRIPT + " " + std::to_string(port_) +
                          " read " + kind + " " + std::to_string(address) + " " + std::to_string(count));
    }

private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace corvantaquor::component::standard::commons::plc::testing
