// Modbus replies from the wire: the first input byte picks the framing (bit 0: TCP or RTU), the
// register (bits 1-3: one of the kinds below, read alone or as its group) and the register set
// (bit 4: the long one, whose values take the placement's vector steps); the rest is the
// byte stream the peer sends, handed out in receives of at most 7 bytes. recv_res, check_res
// and the placement either place a value or throw one of the library's exceptions; nothing is
// read or written outside the reply buffer and the register's data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cfg.h"
#include "fuzz_check.h"
#include "../tests/modbus_test_support.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace modbus = plc::modbus;

namespace {

template <typename Base>
class Fed : public Base {
public:
    explicit Fed(plc::pctx_t* ctx) : Base(ctx) {
        auto owned = std::make_unique<plc::testing::ScriptedConnection>();
        wire = owned.get();
        wire->chunk = 7;
        this->conn = std::move(owned);
    }
    plc::testing::ScriptedConnection* wire;
};

const char* const REGISTERS = R"({"slave_id":1,"registers":[
    {"name":"w","address":"0","data_type":"int16","count":3,"enable":true,"interval":100},
    {"name":"d","address":"2","data_type":"double","endian":"big","enable":true,"interval":100},
    {"name":"s","address":"8","data_type":"string","count":7,"enable":true,"interval":100},
    {"name":"c","address":"0","data_type":"bool","count":13,"enable":true,"interval":100},
    {"name":"b","address":"9","data_type":"bool","count":5,"enable":true,"interval":100},
    {"name":"i","address":"1","data_type":"int8","count":3,"modbus_func":4,"enable":true,"interval":100}]})";

// Runs of 16 and 32 bytes and more, odd lengths and bit runs from inside a byte.
const char* const LONG_REGISTERS = R"({"slave_id":1,"registers":[
    {"name":"w","address":"0","data_type":"int16","count":20,"enable":true,"interval":100},
    {"name":"d","address":"20","data_type":"int32","endian":"big","count":9,"enable":true,"interval":100},
    {"name":"s","address":"40","data_type":"string","count":37,"enable":true,"interval":100},
    {"name":"c","address":"0","data_type":"bool","count":70,"enable":true,"interval":100},
    {"name":"b","address":"75","data_type":"bool","count":45,"enable":true,"interval":100},
    {"name":"i","address":"60","data_type":"int64","endian":"big","count":3,"enable":true,"interval":100}]})";

struct Client {
    plc::_plc_t plc{};
    std::unique_ptr<modbus::ModbusBaseClient> client;
    plc::testing::ScriptedConnection* wire = nullptr;
    Client(bool tcp, const char* registers) {
        FUZZ_CHECK(plc::cfg_init(registers, &plc, plc::PLC_MODE_READ) == 0);
        if (tcp) {
            auto c = std::make_unique<Fed<modbus::ModbusTcpClient>>(&plc.pctx);
            wire = c->wire;
            client = std::move(c);
        } else {
            auto c = std::make_unique<Fed<modbus::ModbusRtuClient>>(&plc.pctx);
            wire = c->wire;
            client = std::move(c);
        }
        for (int i = 0; i < plc.reg_count; ++i) client->reg_init(&plc.regs[i]);
        client->grp_init(plc.groups);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Client tcp(true, REGISTERS), rtu(false, REGISTERS), tcp_long(true, LONG_REGISTERS),
        rtu_long(false, LONG_REGISTERS);
    if (size < 1) return 0;
    const bool longer = (data[0] & 16) != 0;
    Client& c = (data[0] & 1) ? (longer ? tcp_long : tcp) : (longer ? rtu_long : rtu);
    c.wire->reply.assign(data + 1, data + size);
    const int pick = (data[0] >> 1) & 7;
    try {
        if (pick < c.plc.reg_count)
            c.client->reg_get(&c.plc.regs[pick]);
        else
            c.client->grp_get(c.plc.groups);
    } catch (const plc::PlcException&) {
    }
    return 0;
}
