// Modbus replies from the wire: the first input byte picks the framing (bit 0: TCP or RTU), the
// register (bits 1-3: one of the kinds below, read alone or as its group) and the register set
// (bit 4: the long one, whose values take the placement's vector steps); the rest is the
// byte stream the peer sends, handed out in receives of at most 7 bytes. recv_res, check_res
// and the placement either place a value or throw one of the library's exceptions; nothing is
// read or written outside the reply buffer and the register's data.
//
// With bit 5 set, the input is a placement instead: four bytes of layout (element kind, word
// order, count, room) and the reply's data bytes, placed by every form this machine runs (plain,
// SSE2, AVX2), which must all place the same bytes and nothing past the room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "fuzz_check.h"
#include "../modbus/modbus_placement.h"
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

namespace placement = modbus::placement;

// The placed bytes of one form, with a guard past the room.
std::vector<unsigned char> placed(placement::Vectors form, const plc::_reg_t& layout,
                                  const std::vector<unsigned char>& wire, bool bits, int first_bit) {
    plc::_reg_t reg = layout;
    std::vector<unsigned char> out(static_cast<size_t>(std::max(layout.data_size, 4)) + 64, 0xEE);
    reg.data = out.data();
    if (bits)
        placement::bits_in(form, &reg, wire.data(), first_bit, reg.count);
    else
        placement::words_in(form, &reg, wire.data(), static_cast<int>(wire.size() / 2));
    return out;
}

void place_in_every_form(const uint8_t* data, size_t size) {
    if (size < 5) return;
    struct Kind {
        int8_t dtype;
        int size;
    };
    static const Kind KINDS[] = {{plc::DT_BOOL, 1}, {plc::DT_STR, 1},  {plc::DT_I8, 1},  {plc::DT_I16, 2},
                                 {plc::DT_I32, 4},  {plc::DT_FLT, 4},  {plc::DT_I64, 8}, {plc::DT_DBL, 8}};
    const Kind& kind = KINDS[data[1] % 8];
    const bool bits = kind.dtype == plc::DT_BOOL;
    plc::_reg_t layout{};
    layout.dtype = kind.dtype;
    layout.dtype_size = kind.size;
    layout.endian = (data[2] & 1) ? plc::PLC_ENDIAN_LITTLE : plc::PLC_ENDIAN_BIG;
    const int first_bit = data[2] >> 1;  // bits: where the register starts in the field
    layout.count = 1 + data[3];
    layout.data_size = bits ? layout.count : 1 + data[4] % (layout.count * kind.size);
    std::vector<unsigned char> wire(data + 5, data + size);
    if (bits) {
        // The field holds exactly the bytes of the placed bits: the placement reads no other.
        const int placed_bits = std::min(layout.count, std::max(layout.data_size, 4));
        const size_t limit = static_cast<size_t>((first_bit + placed_bits + 7) / 8);
        if (wire.size() < limit) return;
        wire.resize(limit);
    } else {
        wire.resize(std::min<size_t>(wire.size() & ~size_t(1), 250));  // whole registers
        if (wire.empty()) return;
    }
    const auto plain = placed(placement::Vectors::NONE, layout, wire, bits, first_bit);
    FUZZ_CHECK(std::all_of(plain.begin() + std::max(layout.data_size, 4), plain.end(),
                           [](unsigned char b) { return b == 0xEE; }));
#ifdef __SSE2__
    if (!bits) FUZZ_CHECK(placed(placement::Vectors::SSE2, layout, wire, bits, first_bit) == plain);
    if (placement::best() == placement::Vectors::AVX2)
        FUZZ_CHECK(placed(placement::Vectors::AVX2, layout, wire, bits, first_bit) == plain);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1 && (data[0] & 32) != 0) {
        place_in_every_form(data, size);
        return 0;
    }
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
