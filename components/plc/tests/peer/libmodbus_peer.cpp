// A Modbus TCP peer for the PLC library's tests on libmodbus's own server and client calls
// (Debian's libmodbus-dev): a second implementation no one here wrote, beside pymodbus's.
//
// usage: libmodbus_peer PORT serve TABLE   -- serves TABLE on 127.0.0.1:PORT until killed
//        libmodbus_peer PORT read KIND ADDRESS COUNT
//                                          -- libmodbus's client reads KIND ("holding" or
//                                             "coils") and prints the values blank-separated
//
// TABLE is the datastore that tests/peer/modbus_peer.py prints with "table" (one area a line:
// "co", "di", "hr" or "ir", then its values from address 0), so both peers serve the same data.
// Zero-based addresses; every unit id is answered. libmodbus's example unit-test-server is no
// use here: it listens on the fixed port 1502, serves one connection and then quits, and its map
// holds a few registers at its own addresses. This program accepts any number of connections
// (one request at a time, each answered by modbus_reply from the mapping).
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::vector<int>> read_table(const char* path) {
    std::map<std::string, std::vector<int>> areas;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string area;
        words >> area;
        for (int v; words >> v;) areas[area].push_back(v);
    }
    return areas;
}

int serve(int port, const char* table_path) {
    std::map<std::string, std::vector<int>> t = read_table(table_path);
    const std::vector<int>&co = t["co"], &di = t["di"], &hr = t["hr"], &ir = t["ir"];
    if (co.empty() || di.empty() || hr.empty() || ir.empty()) {
        fprintf(stderr, "libmodbus_peer: table %s lacks an area\n", table_path);
        return 1;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(static_cast<int>(co.size()), static_cast<int>(di.size()),
                                               static_cast<int>(hr.size()), static_cast<int>(ir.size()));
    if (ctx == nullptr || map == nullptr) {
        fprintf(stderr, "libmodbus_peer: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (size_t a = 0; a < co.size(); ++a) map->tab_bits[a] = static_cast<uint8_t>(co[a] != 0);
    for (size_t a = 0; a < di.size(); ++a) map->tab_input_bits[a] = static_cast<uint8_t>(di[a] != 0);
    for (size_t a = 0; a < hr.size(); ++a) map->tab_registers[a] = static_cast<uint16_t>(hr[a]);
    for (size_t a = 0; a < ir.size(); ++a) map->tab_input_registers[a] = static_cast<uint16_t>(ir[a]);

    const int listener = modbus_tcp_listen(ctx, 8);
    if (listener < 0) {
        fprintf(stderr, "libmodbus_peer: listen on %d: %s\n", port, modbus_strerror(errno));
        return 1;
    }
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == listener) {
                int s = listener;
                const int client = modbus_tcp_accept(ctx, &s);
                if (client >= 0) fds.push_back({client, POLLIN, 0});
                continue;
            }
            modbus_set_socket(ctx, fds[i].fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc < 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
}

int read_back(int port, const std::string& kind, int address, int count) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "libmodbus_peer: connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::vector<int> values;
    if (kind == "coils") {
        std::vector<uint8_t> bits(static_cast<size_t>(count));
        if (modbus_read_bits(ctx, address, count, bits.data()) == count) values.assign(bits.begin(), bits.end());
    } else {
        std::vector<uint16_t> words(static_cast<size_t>(count));
        if (modbus_read_registers(ctx, address, count, words.data()) == count) values.assign(words.begin(), words.end());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    if (values.empty()) {
        fprintf(stderr, "libmodbus_peer: read: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < values.size(); ++i) printf(i ? " %d" : "%d", values[i]);
    printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[2], "serve") == 0) return serve(atoi(argv[1]), argv[3]);
    if (argc >= 6 && strcmp(argv[2], "read") == 0) return read_back(atoi(argv[1]), argv[3], atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "usage: libmodbus_peer PORT serve TABLE | PORT read KIND ADDRESS COUNT\n");
    return 2;
}
