// pymodbus's TCP server (tests/peer/modbus_peer.py) as a child process of a test: started on a
// loopback port reserved for it, stopped by its process id, and read back with pymodbus's own client.
// Starting it returns once the child listens on its port, or false when it exits first (a port
// it cannot bind) or does not listen in time, so a test never waits on a peer that is not there.
// Tests of the library and tests of components in a running core share it; the including
// target defines MODBUS_PEER_SCRIPT and MODBUS_PEER_PYTHON.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "../../../engine/base/testing/port_reservation.h"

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

// A loopback port held for a peer for as long as this object lives, so that its peer finds it
// free at every start. A port only looked up and let go is free for anyone: while the peer
// starts, or lies stopped between two runs, another test's connection may take it as its own
// source port, or a client connecting to it may meet itself, and the peer then cannot bind.
// This socket is bound with SO_REUSEADDR and never listens: the kernel hands its port to no
// outgoing connection and no other bind to port 0, while a peer that binds with SO_REUSEADDR
// too (both peers do) listens on it beside it. Closed on exec, so no peer inherits it.
using PortReservation = porttest::Reservation;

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

// Whether process pid holds a listening TCP socket on the port: the listening sockets' inodes
// from /proc/net/tcp against the sockets among its descriptors. Unlike a probe connection this
// neither counts as a client of the peer nor mistakes another process on the port for it.
inline bool listensOn(pid_t pid, int port) {
    std::set<unsigned long> listening;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        unsigned local = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &state,
                   &inode) == 3 &&
            static_cast<int>(local) == port && state == 0x0A)
            listening.insert(inode);
    }
    if (listening.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char target[64] = {};
        const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && sscanf(target, "socket:[%lu]", &inode) == 1 && listening.count(inode) != 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// Starts a server child (as spawnChild) and waits until it listens on the port. An interpreter
// importing pymodbus on a loaded machine takes seconds, hence the long limit; a child that
// exits first (its port taken) is reaped and the start fails at once.
inline bool spawnServing(pid_t* pid, const char* const argv[], int port) {
    if (*pid > 0) return true;
    if (!spawnChild(pid, argv)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listensOn(*pid, port)) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stopChild(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ModbusPeerProcess {
public:
    ModbusPeerProcess() : port_(reserved_.port()) {}
    ~ModbusPeerProcess() { stop(); }
    ModbusPeerProcess(const ModbusPeerProcess&) = delete;
    ModbusPeerProcess& operator=(const ModbusPeerProcess&) = delete;

    // Starts serving on the same port each time, so a client configured once finds it again;
    // returns once the peer listens. Quiet: no line on the test's output for each exception reply.
    bool start(bool quiet = false) {
        const std::string port = std::to_string(port_);
        const char* argv[] = {MODBUS_PEER_PYTHON, MODBUS_PEER_SCRIPT, port.c_str(), "serve", quiet ? "quiet" : nullptr,
                              nullptr};
        return spawnServing(&pid_, argv, port_);
    }
    // Serves the same table with the replies to requests at the script's HOOK_ADDRESS spoiled
    // as MODE says (see the script); each connection made and gone is a line in LOG.
    bool startHooked(const std::string& mode, const std::string& log) {
        const std::string port = std::to_string(port_);
        const char* argv[] = {MODBUS_PEER_PYTHON, MODBUS_PEER_SCRIPT, port.c_str(), "hook", mode.c_str(), log.c_str(),
                              nullptr};
        return spawnServing(&pid_, argv, port_);
    }
    void stop() { stopChild(&pid_); }
    int port() const { return port_; }

    // pymodbus's client reads KIND ("holding" or "coils") and prints the values blank-separated.
    std::string readBack(const char* kind, int address, int count) const {
        return runCommand(std::string(MODBUS_PEER_PYTHON) + " " + MODBUS_PEER_SCRIPT + " " + std::to_string(port_) +
                          " read " + kind + " " + std::to_string(address) + " " + std::to_string(count));
    }

private:
    PortReservation reserved_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace corvantaquor::component::standard::commons::plc::testing
