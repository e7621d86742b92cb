// The Modbus TCP client against two servers no one here wrote, started and stopped by the test
// by their process ids: pymodbus's (tests/peer/modbus_peer.py) and libmodbus's
// (tests/peer/libmodbus_peer.cpp), serving one table that the script prints. Each runs every read
// function and data type, single and grouped, FC16 and FC15 writes read back with the peer's
// own client, and a stopped peer seen as a network error. Against pymodbus's hooks: each
// response check on a real socket, and whether the connection is dropped after it and made anew
// for the next read (the script logs every connection).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cfg.h"
#include "libmodbus_peer_process.h"
#include "modbus_client.h"
#include "modbus_peer_process.h"

namespace corvantaquor::component::standard::commons::plc::modbus {
namespace {

using Bytes = std::vector<unsigned char>;

// Opens the client, retrying while the peer is still starting (an interpreter starting on a
// loaded machine may take seconds).
void openWhenUp(PlcClient& client) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
        try {
            client.open();
            return;
        } catch (const PlcNetworkException&) {
            usleep(20000);
        }
    }
    FAIL() << "peer never listened";
}

template <typename Peer>
class ModbusPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.start()); }
    void startPeer() { ASSERT_TRUE(peer_.start()); }
    void stopPeer() { peer_.stop(); }
    std::string param(const std::string& registers) const {
        return R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"read_timeout":3000,"port":)" +
               std::to_string(peer_.port()) + R"(,"registers":[)" + registers + "]}";
    }
    std::string readBack(const char* kind, int address, int count) const { return peer_.readBack(kind, address, count); }
    // One int16 register at address 100 configured for this peer, a client connected and the
    // register read once.
    void readOneRegister(_plc_t& plc, std::unique_ptr<PlcClient>& client) {
        ASSERT_EQ(cfg_init(param(R"({"name":"i16","address":"100","data_type":"int16","enable":true,"interval":100})")
                               .c_str(),
                           &plc, PLC_MODE_READ),
                  0);
        client = PlcClient::create_client(&plc);
        openWhenUp(*client);
        client->reg_init(&plc.regs[0]);
        client->reg_get(&plc.regs[0]);
        EXPECT_EQ(plc.regs[0].valid, 1);
    }

    Peer peer_;
};

struct PeerNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, testing::ModbusPeerProcess> ? "pymodbus" : "libmodbus";
    }
};
using Peers = ::testing::Types<testing::ModbusPeerProcess, testing::LibmodbusPeerProcess>;
TYPED_TEST_SUITE(ModbusPeer, Peers, PeerNames);

// The table both peers serve, as the script prints it: area ("co", "di", "hr", "ir") to values.
const std::map<std::string, std::vector<unsigned>>& sharedTable() {
    static const std::map<std::string, std::vector<unsigned>> table = [] {
        std::map<std::string, std::vector<unsigned>> t;
        std::istringstream lines(
            testing::runCommand(std::string(MODBUS_PEER_PYTHON) + " " + MODBUS_PEER_SCRIPT + " 0 table"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string area;
            words >> area;
            for (unsigned v; words >> v;) t[area].push_back(v);
        }
        return t;
    }();
    return table;
}

Bytes dataOf(const _reg_t& r, int n) {
    auto* p = static_cast<unsigned char*>(r.data);
    return Bytes(p, p + n);
}

TYPED_TEST(ModbusPeer, ReadsEveryFunctionSingleAndGrouped) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(this->param(R"(
        {"name":"i16","address":"100","data_type":"int16","enable":true,"interval":100},
        {"name":"i32","address":"101","data_type":"int32","endian":"big","enable":true,"interval":100},
        {"name":"str","address":"110","data_type":"string","count":3,"enable":true,"interval":100},
        {"name":"coils","address":"0","data_type":"bool","count":10,"enable":true,"interval":100},
        {"name":"inputs","address":"0","data_type":"bool","count":6,"modbus_func":2,"enable":true,"interval":100},
        {"name":"ir","address":"5","data_type":"uint16","count":2,"modbus_func":4,"enable":true,"interval":100},
        {"name":"far","address":"250","data_type":"uint16","enable":true,"interval":100})").c_str(),
                       &plc, PLC_MODE_READ),
              0);
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_init(&plc.regs[i]);
    ASSERT_TRUE(client->is_enable_grp_func());

    auto check = [&](const char* label) {
        SCOPED_TRACE(label);
        auto byName = [&](const char* n) -> _reg_t& {
            for (int i = 0; i < plc.reg_count; ++i)
                if (strcmp(plc.regs[i].name, n) == 0) return plc.regs[i];
            return plc.regs[0];
        };
        for (int i = 0; i < plc.reg_count; ++i) EXPECT_EQ(plc.regs[i].valid, 1) << plc.regs[i].name;
        EXPECT_EQ(dataOf(byName("i16"), 2), (Bytes{0x34, 0x12}));
        EXPECT_EQ(dataOf(byName("i32"), 4), (Bytes{0xB3, 0xB2, 0xB1, 0xB0}));
        EXPECT_EQ(dataOf(byName("str"), 3), (Bytes{0x42, 0x41, 0x00}));
        EXPECT_EQ(dataOf(byName("coils"), 10), (Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
        EXPECT_EQ(dataOf(byName("inputs"), 6), (Bytes{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(dataOf(byName("ir"), 4), (Bytes{2005 & 0xFF, 2005 >> 8, 2006 & 0xFF, 2006 >> 8}));
        EXPECT_EQ(dataOf(byName("far"), 2), (Bytes{1250 & 0xFF, 1250 >> 8}));
    };
    for (int i = 0; i < plc.reg_count; ++i) client->reg_get(&plc.regs[i]);
    check("single");

    for (int i = 0; i < plc.reg_count; ++i) {
        plc.regs[i].valid = 0;
        memset(plc.regs[i].data, 0, plc.regs[i].data_size);
    }
    _rgrp_t* grp = plc.groups;
    ASSERT_NE(grp, nullptr);
    client->grp_init(grp);
    EXPECT_EQ(grp->req_count, 1);  // the three holding registers near 100 share one request
    client->grp_get(grp);
    check("group");

    client->grp_free(grp);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_free(&plc.regs[i]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

TYPED_TEST(ModbusPeer, WritesReadBackByThePeersClient) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(this->param(R"(
        {"address":"200","data_type":"int32","endian":"big"},
        {"address":"210","data_type":"string","count":5},
        {"address":"50","data_type":"bool","count":10})").c_str(),
                       &plc, PLC_MODE_WRITE),
              0);
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    for (int i = 0; i < plc.wreg_count; ++i) client->wreg_init(&plc.wregs[i]);

    uint64_t v32 = 0x00010002;
    wval_t word{&v32, nullptr, DT_I32, 1, 8};
    client->wreg_put(&plc.wregs[0], &word);
    char text[] = "ABC";
    wval_t str{nullptr, text, DT_STR, 5, 4};
    client->wreg_put(&plc.wregs[1], &str);
    uint64_t bits[10] = {1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
    wval_t coils{bits, nullptr, DT_BOOL, 10, 80};
    client->wreg_put(&plc.wregs[2], &coils);

    EXPECT_EQ(this->readBack("holding", 200, 2), "1 2");
    EXPECT_EQ(this->readBack("holding", 210, 3), std::to_string(0x4241) + " " + std::to_string(0x0043) + " 0");
    EXPECT_EQ(this->readBack("holding", 212, 1), "0");
    EXPECT_EQ(this->readBack("coils", 50, 10), "1 1 0 0 1 0 1 0 0 1");

    for (int i = 0; i < plc.wreg_count; ++i) client->wreg_free(&plc.wregs[i]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

// A stopped peer: the read fails as a network error; once it is back a new connection reads.
TYPED_TEST(ModbusPeer, StoppedPeerIsANetworkErrorThenReadingResumes) {
    _plc_t plc{};
    std::unique_ptr<PlcClient> client;
    ASSERT_NO_FATAL_FAILURE(this->readOneRegister(plc, client));

    this->stopPeer();
    EXPECT_THROW(client->reg_get(&plc.regs[0]), PlcNetworkException);
    EXPECT_EQ(plc.regs[0].valid, 0);
    client->close();

    this->startPeer();
    openWhenUp(*client);
    client->reg_get(&plc.regs[0]);
    EXPECT_EQ(plc.regs[0].valid, 1);
    EXPECT_EQ(dataOf(plc.regs[0], 2), (Bytes{0x34, 0x12}));

    client->reg_free(&plc.regs[0]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

// A peer killed while the client holds an idle connection closes that connection first, so the
// peer's end waits out TIME_WAIT on the port once the client closes too. The peer started again
// on the port must serve all the same, as a PLC back from a restart does.
TYPED_TEST(ModbusPeer, PeerKilledUnderAnIdleConnectionServesAgainOnItsPort) {
    _plc_t plc{};
    std::unique_ptr<PlcClient> client;
    ASSERT_NO_FATAL_FAILURE(this->readOneRegister(plc, client));

    this->stopPeer();
    client->close();  // after the peer's close, with nothing sent that would reset its end
    ASSERT_NO_FATAL_FAILURE(this->startPeer());
    openWhenUp(*client);
    client->reg_get(&plc.regs[0]);
    EXPECT_EQ(plc.regs[0].valid, 1);

    client->reg_free(&plc.regs[0]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

// Every data type, each the way the published layouts define it, from the values of the shared
// table: words w0, w1, ... of a 4- or 8-byte element hold its most significant 16 bits first
// (big) or last (little); 1-byte types read as registers and strings take each register's low
// byte first, two elements a register; bits are one byte each. Read one by one, then as their
// group (one request per function and span, the discrete inputs alone).
TYPED_TEST(ModbusPeer, EveryDataTypeFromTheSharedTable) {
    const auto& t = sharedTable();
    auto w = [&](const char* area, int a) -> uint64_t { return t.at(area).at(static_cast<size_t>(a)); };
    auto le = [](uint64_t v, int size) {
        Bytes b;
        for (int i = 0; i < size; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return b;
    };
    auto lowHigh = [&](const char* area, int a, int n) {
        Bytes b;
        for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(w(area, a + i / 2) >> (8 * (i % 2))));
        return b;
    };
    auto bits = [&](const char* area, int a, int n) {
        Bytes b;
        for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(w(area, a + i)));
        return b;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string reg;  // name, address, type and what else the register needs
        Bytes want;
    } cases[] = {
        {R"("name":"int16","address":"100","data_type":"int16")", le(w("hr", 100), 2)},
        {R"("name":"uint16","address":"5","data_type":"uint16","count":2,"modbus_func":4)",
         cat(le(w("ir", 5), 2), le(w("ir", 6), 2))},
        {R"("name":"int32","address":"200","data_type":"int32","endian":"big")", le(w("hr", 200) << 16 | w("hr", 201), 4)},
        {R"("name":"uint32","address":"200","data_type":"uint32","endian":"little")",
         le(w("hr", 201) << 16 | w("hr", 200), 4)},
        {R"("name":"float","address":"101","data_type":"float","endian":"big")", le(w("hr", 101) << 16 | w("hr", 102), 4)},
        {R"("name":"int64","address":"204","data_type":"int64","endian":"big")",
         le(w("hr", 204) << 48 | w("hr", 205) << 32 | w("hr", 206) << 16 | w("hr", 207), 8)},
        {R"("name":"double","address":"204","data_type":"double","endian":"little")",
         le(w("hr", 207) << 48 | w("hr", 206) << 32 | w("hr", 205) << 16 | w("hr", 204), 8)},
        {R"("name":"uint64","address":"10","data_type":"uint64","modbus_func":4,"endian":"big")",
         le(w("ir", 10) << 48 | w("ir", 11) << 32 | w("ir", 12) << 16 | w("ir", 13), 8)},
        {R"("name":"int8","address":"100","data_type":"int8","count":3)", lowHigh("hr", 100, 3)},
        {R"("name":"uint8","address":"20","data_type":"uint8","count":4,"modbus_func":4)", lowHigh("ir", 20, 4)},
        {R"("name":"boolword","address":"110","data_type":"bool","count":2,"modbus_func":3)", lowHigh("hr", 110, 2)},
        {R"("name":"string","address":"110","data_type":"string","count":3)", lowHigh("hr", 110, 3)},
        {R"("name":"coils","address":"3","data_type":"bool","count":13)", bits("co", 3, 13)},
        {R"("name":"morecoils","address":"20","data_type":"bool","count":7,"modbus_func":1)", bits("co", 20, 7)},
        {R"("name":"inputs","address":"5","data_type":"bool","count":11,"modbus_func":2)", bits("di", 5, 11)},
        // Arrays ending in the peer's last register (299): read from it alone, never from the
        // register past it, which the peer refuses (exception 2).
        {R"("name":"int8end","address":"299","data_type":"int8","count":2)", lowHigh("hr", 299, 2)},
        {R"("name":"uint8end","address":"298","data_type":"uint8","count":3)", lowHigh("hr", 298, 3)},
        {R"("name":"inputend","address":"299","data_type":"uint8","count":2,"modbus_func":4)", lowHigh("ir", 299, 2)},
        {R"("name":"boolend","address":"299","data_type":"bool","count":2,"modbus_func":3)", lowHigh("hr", 299, 2)},
    };
    std::string registers;
    for (const Case& c : cases)
        registers += (registers.empty() ? "{" : ",{") + c.reg + R"(,"enable":true,"interval":100})";
    _plc_t plc{};
    ASSERT_EQ(cfg_init(this->param(registers).c_str(), &plc, PLC_MODE_READ), 0);
    ASSERT_EQ(plc.reg_count, static_cast<int>(std::size(cases)));
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_init(&plc.regs[i]);
    auto check = [&](const char* how) {
        for (int i = 0; i < plc.reg_count; ++i) {
            SCOPED_TRACE(std::string(how) + " " + plc.regs[i].name);
            EXPECT_EQ(plc.regs[i].valid, 1);
            EXPECT_EQ(dataOf(plc.regs[i], static_cast<int>(cases[i].want.size())), cases[i].want);
            memset(plc.regs[i].data, 0, plc.regs[i].data_size);
            plc.regs[i].valid = 0;
        }
    };
    for (int i = 0; i < plc.reg_count; ++i) client->reg_get(&plc.regs[i]);
    check("single");
    client->grp_init(plc.groups);
    // coils, holding registers from 100 and from 298, input registers (the one at 299 alone)
    EXPECT_EQ(plc.groups->req_count, 4);
    client->grp_get(plc.groups);
    check("group");

    client->grp_free(plc.groups);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_free(&plc.regs[i]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

// pymodbus's server with a response hook: the replies to requests at address 99 are spoiled,
// every other reply is sound. Each case reads (or writes) address 99, then reads address 100:
// after a framing fault the client must have closed its socket (the peer logs the connection
// gone) and the read after it goes over a new connection; after a well-framed refusal the same
// connection goes on.
class ModbusPeerHooks : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/modbus_hooks_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        unlink((dir_ + "/connections").c_str());
        rmdir(dir_.c_str());
    }
    // Lines of the peer's connection log equal to what.
    int logged(const char* what) const {
        std::ifstream in(dir_ + "/connections");
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == what;
        return n;
    }
    // The peer sees the close only when its loop gets to it.
    bool peerSawClose() const {
        for (int i = 0; i < 500; ++i) {
            if (logged("closed") > 0) return true;
            usleep(10000);
        }
        return false;
    }
    std::string dir_;
};

TEST_F(ModbusPeerHooks, EachResponseCheckOnARealSocket) {
    struct Case {
        const char* mode;
        bool write;
        const char* code;  // nullptr: a network error
        PLC_ERROR_CAUSE cause;  // of the network error
        const char* text;
        bool drops;
    } cases[] = {
        {"tid", false, "PLC-COMP006", {}, "Invalid transaction ID received 0x01 (not 0x0000)", true},
        {"pid", false, "PLC-COMP007", {}, "Invalid protocol ID received 0x01 (not 0x0)", true},
        {"exception", false, "2", {}, "Exception response (code=2)", false},
        {"bad-exception", false, "PLC-COMP010", {}, "Exception response (invalid exception code)", true},
        {"length", false, "PLC-COMP001", {}, "Response length not corresponding to the computed length (13 != 11)", true},
        {"function", false, "PLC-COMP008", {}, "Response function not corresponding to the request (0x4 != 0x3)", true},
        {"shape", false, "PLC-COMP008", {}, "Response function not corresponding to the request (0x10 != 0x3)", true},
        {"count", true, "PLC-COMP009", {}, "Address count not corresponding to the request (2 != 1)", false},
        {"address", true, "PLC-COMP009", {}, "Address count not corresponding to the request (100 != 99)", false},
        {"late", false, nullptr, PLC_ERROR_CAUSE_NETWORK_TIMEOUT, nullptr, true},
        {"cut", false, nullptr, PLC_ERROR_CAUSE_NETWORK_ACCESS, "Receive response error (rc=-2)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        unlink((dir_ + "/connections").c_str());
        testing::ModbusPeerProcess peer;
        ASSERT_TRUE(peer.startHooked(c.mode, dir_ + "/connections"));
        // The late reply comes after the script's LATE_SECONDS (3 s): the time-out ends before it.
        // The others' time-out is far above the bound on their wait below, which a machine busy
        // on every core may stretch past a second.
        const std::string timeout = std::string(c.mode) == "late" ? "1500" : "10000";
        const std::string common = R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"read_timeout":)" + timeout +
                                   R"(,"port":)" + std::to_string(peer.port());
        _plc_t rplc{}, wplc{};
        ASSERT_EQ(cfg_init((common + R"(,"registers":[
            {"name":"trap","address":"99","data_type":"int16","enable":true,"interval":100},
            {"name":"good","address":"100","data_type":"int16","enable":true,"interval":100}]})").c_str(),
                           &rplc, PLC_MODE_READ),
                  0);
        ASSERT_EQ(cfg_init((common + R"(,"registers":[{"address":"99","data_type":"int16"}]})").c_str(), &wplc,
                           PLC_MODE_WRITE),
                  0);
        auto client = PlcClient::create_client(&rplc);
        openWhenUp(*client);
        for (int i = 0; i < rplc.reg_count; ++i) client->reg_init(&rplc.regs[i]);
        client->wreg_init(&wplc.wregs[0]);

        uint64_t value = 7;
        wval_t one{&value, nullptr, DT_I16, 1, 8};
        const auto began = std::chrono::steady_clock::now();
        try {
            if (c.write)
                client->wreg_put(&wplc.wregs[0], &one);
            else
                client->reg_get(&rplc.regs[0]);
            ADD_FAILURE() << "accepted";
        } catch (const PlcRegisterException& e) {
            EXPECT_NE(c.code, nullptr) << e.what();
            if (c.code != nullptr) {
                EXPECT_EQ(e.info.error_code, c.code);
            }
            if (c.text != nullptr) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
            EXPECT_EQ(e.info.kind, c.write ? PLC_REGISTER_KIND_WRITE : PLC_REGISTER_KIND_READ);
        } catch (const PlcNetworkException& e) {
            EXPECT_EQ(c.code, nullptr) << e.what();
            EXPECT_EQ(e.get_error_cause(), c.cause) << e.what();
            EXPECT_EQ(e.get_operation(), PlcNetworkException::RECEIVE);
            if (c.text != nullptr) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        }
        EXPECT_EQ(rplc.regs[0].valid, 0);
        // Every fault but the late reply is seen in the reply's bytes: none waits for the time-out.
        if (std::string(c.mode) != "late") {
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3000));
        }

        if (c.drops) {
            EXPECT_TRUE(peerSawClose());
            openWhenUp(*client);
        }
        client->reg_get(&rplc.regs[1]);
        EXPECT_EQ(rplc.regs[1].valid, 1);
        EXPECT_EQ(dataOf(rplc.regs[1], 2), (Bytes{0x34, 0x12}));  // the reply to this read, not a late one
        EXPECT_EQ(logged("open"), c.drops ? 2 : 1);
        EXPECT_EQ(logged("closed"), c.drops ? 1 : 0);

        client->wreg_free(&wplc.wregs[0]);
        for (int i = 0; i < rplc.reg_count; ++i) client->reg_free(&rplc.regs[i]);
        client->close();
        client.reset();
        cfg_term(&wplc);
        cfg_term(&rplc);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::modbus
