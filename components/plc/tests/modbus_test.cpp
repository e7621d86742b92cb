// The Modbus clients over a scripted connection: request frames and CRC as golden bytes, value
// placement as a table (replies split into 1-byte receives), every response check with its code
// and whether the connection is dropped, group runs, and the set-up refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cfg.h"
#include "log_capture.h"
#include "modbus_test_support.h"

namespace corvantaquor::component::standard::commons::plc::modbus {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::ScriptedConnection;

// Each client with its connection swapped for a scripted one.
template <typename Base>
class Scripted : public Base {
public:
    // The base constructor runs first and may set up its own connection; the assignment below then
    // replaces it, so the exchanges of the test run against the script. The raw pointer is taken
    // before the move, because owned is empty afterwards.
    explicit Scripted(pctx_t* ctx) : Base(ctx) {
        auto owned = std::make_unique<ScriptedConnection>();
        wire = owned.get();
        this->conn = std::move(owned);
    }
    // Not owned: conn holds the object, so wire is good only while this client lives and its conn
    // is not replaced.
    ScriptedConnection* wire;
};

// A parsed parameter and a client whose registers are set up; freed in order.
template <typename Client>
struct Configured {
    // The mode decides which array the registers land in: the tests use regs after a read parse
    // and wregs after a write parse. The parse result is kept in ok because gtest's ASSERT macros
    // cannot be used in a constructor; each test checks it before touching a register.
    explicit Configured(const std::string& json, PLC_MODE_TAG mode = PLC_MODE_READ) {
        ok = cfg_init(json.c_str(), &plc, mode) == 0;
        client = std::make_unique<Client>(&plc.pctx);
    }
    // Groups go first, then registers, while the client whose methods free them is still alive;
    // the client goes next, since it was built on plc.pctx, and cfg_term releases the
    // configuration last. This also runs for registers whose set-up was refused or never called,
    // so the free methods have to accept a register with a null proto.
    ~Configured() {
        for (_rgrp_t* g = plc.groups; g != nullptr; g = g->next) client->grp_free(g);
        for (int i = 0; i < plc.reg_count; ++i) client->reg_free(&plc.regs[i]);
        for (int i = 0; i < plc.wreg_count; ++i) client->wreg_free(&plc.wregs[i]);
        client.reset();
        cfg_term(&plc);
    }
    // Declared before client, so even without the explicit reset the client would be destroyed
    // first. The client is built from the address of plc.pctx, and the unique_ptr together with
    // the declared destructor keeps this struct from being copied or moved away from that address.
    _plc_t plc{};
    bool ok = false;
    std::unique_ptr<Client> client;
};

// The text is spliced in as it stands, so reg may carry several register objects separated by
// commas, as the group tests do. A comma follows top, so it must hold at least one member or the
// JSON would be malformed.
std::string readParam(const std::string& reg, const std::string& top = R"("slave_id":1)") {
    return "{" + top + R"(,"registers":[)" + reg + "]}";
}

// Copies the request prepared in the register's own buffer, not what went over a connection; proto
// must have been filled by reg_init first.
Bytes sentOf(const _rreg_t* r) { return Bytes(r->buf, r->buf + r->len); }

// The CRC value is the one the last check finds at the end of a whole frame: crc16 gives 0xC5CD
// and the frame ends in C5 CD, so the result goes out high byte first. The case without a slave_id
// shows the TCP unit falling back to 255; its port member is there only so that top is not empty.
TEST(ModbusFraming, GoldenRequestsAndCrc) {
    EXPECT_EQ(crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}.data(), 6), 0xC5CD);
    struct Case {
        const char* label;
        bool tcp;
        std::string top;
        Bytes frame;
    } cases[] = {
        {"tcp unit 1", true, R"("slave_id":1)", {0, 0, 0, 0, 0, 6, 0x01, 0x03, 0x00, 0x6B, 0x00, 0x03}},
        {"tcp default unit 255", true, R"("port":1)", {0, 0, 0, 0, 0, 6, 0xFF, 0x03, 0x00, 0x6B, 0x00, 0x03}},
        {"rtu slave 17", false, R"("slave_id":17)", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
    };
    // Both forms carry the same five bytes after the unit: function 3, address 0x006B and quantity
    // 3. TCP puts six bytes before the unit, the last two being the length 6 (unit 1, function 1,
    // address 2, quantity 2); RTU has no such header and appends two CRC bytes instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p =
            readParam(R"({"name":"a","address":"0x6B","data_type":"int16","count":3,"enable":true,"interval":100})", c.top);
        if (c.tcp) {
            Configured<Scripted<ModbusTcpClient>> s(p);
            ASSERT_TRUE(s.ok);
            s.client->reg_init(&s.plc.regs[0]);
            EXPECT_EQ(sentOf(static_cast<_rreg_t*>(s.plc.regs[0].proto)), c.frame);
        } else {
            // The plain client is enough here: reg_init only builds the frame, and no exchange
            // follows.
            Configured<ModbusRtuClient> s(p);
            ASSERT_TRUE(s.ok);
            s.client->reg_init(&s.plc.regs[0]);
            EXPECT_EQ(sentOf(static_cast<_rreg_t*>(s.plc.regs[0].proto)), c.frame);
        }
    }
    Configured<ModbusRtuClient> rtu(readParam(R"({"name":"a","address":"0","data_type":"int16","count":10,"enable":true,"interval":100})"));
    rtu.client->reg_init(&rtu.plc.regs[0]);
    EXPECT_EQ(sentOf(static_cast<_rreg_t*>(rtu.plc.regs[0].proto)), (Bytes{1, 3, 0, 0, 0, 0x0A, 0xC5, 0xCD}));
}

TEST(ModbusWrite, Fc16AndFc15FramesAndTheEchoCheck) {
    // One client holds four write registers of different types, so each put below has to pick the
    // frame of its own register. The bool register goes out with function 15 and the others with
    // function 16, although none names a function.
    Configured<Scripted<ModbusTcpClient>> s(
        R"({"slave_id":1,"registers":[{"address":"1","data_type":"int16"},
            {"address":"2","data_type":"int32","endian":"little"},{"address":"20","data_type":"bool","count":10},
            {"address":"30","data_type":"string","count":5}]})",
        PLC_MODE_WRITE);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.plc.wreg_count, 4);
    // The set-up must come before a put, as it creates the register's proto.
    for (int i = 0; i < 4; ++i) s.client->wreg_init(&s.plc.wregs[i]);
    ScriptedConnection& wire = *s.client->wire;

    uint64_t v10 = 0x000A;
    // Numbers are passed as 64-bit slots whatever the register's type, and the last field is their
    // size in bytes: 8 for one value, 80 for the ten coils further down. The second field is used
    // for text instead.
    wval_t one{&v10, nullptr, DT_I16, 1, 8};
    // The reply is queued before the put because one call both sends the request and waits for the
    // echo. The echo repeats address and quantity but no data, hence its length 6 against 9 in the
    // request: unit 1, function 1, address 2, quantity 2, byte count 1 and data 2.
    wire.queue({0, 0, 0, 0, 0, 6, 1, 0x10, 0, 1, 0, 1});
    s.client->wreg_put(&s.plc.wregs[0], &one);
    EXPECT_EQ(wire.sent.back(), (Bytes{0, 0, 0, 0, 0, 9, 1, 0x10, 0, 1, 0, 1, 2, 0, 0x0A}));

    uint64_t v32 = 0xB0B1B2B3;
    wval_t word{&v32, nullptr, DT_I32, 1, 8};
    wire.queue({0, 0, 0, 0, 0, 6, 1, 0x10, 0, 2, 0, 2});
    s.client->wreg_put(&s.plc.wregs[1], &word);
    // Offset 12 skips the 7 header bytes, the function, the address and the quantity, which leaves
    // the byte count and the data. With little word order the low word of 0xB0B1B2B3 goes first,
    // giving B2 B3 and then B0 B1; inside each word the high byte still leads.
    EXPECT_EQ(Bytes(wire.sent.back().begin() + 12, wire.sent.back().end()), (Bytes{4, 0xB2, 0xB3, 0xB0, 0xB1}));

    // Coils are packed from the lowest bit up: the first eight values 1,0,1,1,0,0,1,1 make 0xCD,
    // and the remaining 1,0 make 0x01 with the unused bits zero. Ten coils therefore take two data
    // bytes.
    uint64_t bits[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    wval_t coils{bits, nullptr, DT_BOOL, 10, 80};
    wire.queue({0, 0, 0, 0, 0, 6, 1, 0x0F, 0, 20, 0, 10});
    s.client->wreg_put(&s.plc.wregs[2], &coils);
    EXPECT_EQ(wire.sent.back(), (Bytes{0, 0, 0, 0, 0, 9, 1, 0x0F, 0, 20, 0, 10, 2, 0xCD, 0x01}));

    // A short string pads with zero bytes; nothing past its end is read.
    char ab[] = {'A', 'B', 'C', '\0'};
    // Five characters need three registers, so six data bytes go out although the source has only
    // four. The two characters of a register travel swapped: A B becomes B A, C with its zero
    // becomes 0 C, and the third register is padding.
    wval_t text{nullptr, ab, DT_STR, 5, 4};
    wire.queue({0, 0, 0, 0, 0, 6, 1, 0x10, 0, 30, 0, 3});
    s.client->wreg_put(&s.plc.wregs[3], &text);
    EXPECT_EQ(Bytes(wire.sent.back().begin() + 12, wire.sent.back().end()), (Bytes{6, 'B', 'A', 0, 'C', 0, 0}));

    // An echo of another address is not our write.
    wire.queue({0, 0, 0, 0, 0, 6, 1, 0x10, 0, 9, 0, 1});
    try {
        s.client->wreg_put(&s.plc.wregs[0], &one);
        ADD_FAILURE() << "echo of address 9 accepted";
    } catch (const PlcRegisterException& e) {
        EXPECT_EQ(e.info.error_code, "PLC-COMP009");
        EXPECT_EQ(e.info.kind, PLC_REGISTER_KIND_WRITE);
    }
}

// The expected data is in the memory order of a little-endian host, so an int16 of 0x1234 is
// listed as 34 12.
struct PlaceCase {
    const char* label;
    std::string reg;
    Bytes reply_after_header;  // from the function code on
    Bytes data;                // the register's data bytes afterwards
};

// With big order the four bytes B0 B1 B2 B3 are the value 0xB0B1B2B3; with little order the first
// register is the low word, which gives 0xB2B3B0B1. A string of three reads two registers and
// keeps the characters 42 41 00: the 0x43 is the fourth character, past the count, and is dropped.
// The int8 case drops its third wire byte in the same way.
TEST(ModbusRead, PlacementSplitIntoSingleByteReceives) {
    const PlaceCase cases[] = {
        {"int16", R"("address":"100","data_type":"int16")", {0x03, 0x02, 0x12, 0x34}, {0x34, 0x12}},
        {"int32 big", R"("address":"100","data_type":"int32","endian":"big")", {0x03, 0x04, 0xB0, 0xB1, 0xB2, 0xB3},
         {0xB3, 0xB2, 0xB1, 0xB0}},
        {"int32 little", R"("address":"100","data_type":"int32","endian":"little")",
         {0x03, 0x04, 0xB0, 0xB1, 0xB2, 0xB3}, {0xB1, 0xB0, 0xB3, 0xB2}},
        {"double big", R"("address":"1","data_type":"double","endian":"big")",
         {0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"string count 3", R"("address":"1","data_type":"string","count":3)", {0x03, 0x04, 0x41, 0x42, 0x43, 0x00},
         {0x42, 0x41, 0x00}},
        {"coils 10", R"("address":"1","data_type":"bool","count":10)", {0x01, 0x02, 0xCD, 0x01},
         {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
        {"int8 as registers", R"("address":"1","data_type":"int8","count":3,"modbus_func":4)",
         {0x04, 0x04, 0x00, 0x11, 0x00, 0x22}, {0x11, 0x00, 0x22}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        Configured<Scripted<ModbusTcpClient>> s(readParam(R"({"name":"a",)" + c.reg + R"(,"enable":true,"interval":100})"));
        ASSERT_TRUE(s.ok);
        s.client->reg_init(&s.plc.regs[0]);
        // Each receive hands over a single byte, so the client has to keep collecting through the
        // header as well as the data before it checks anything.
        s.client->wire->chunk = 1;
        // The length field counts the unit byte as well as what follows it, hence the plus one:
        // the int16 case has four bytes after the unit and announces 5.
        Bytes reply = {0, 0, 0, 0, 0, static_cast<unsigned char>(c.reply_after_header.size() + 1), 1};
        reply.insert(reply.end(), c.reply_after_header.begin(), c.reply_after_header.end());
        s.client->wire->queue(reply);
        s.client->reg_get(&s.plc.regs[0]);
        EXPECT_EQ(s.plc.regs[0].valid, 1);
        EXPECT_EQ(Bytes(static_cast<unsigned char*>(s.plc.regs[0].data),
                        static_cast<unsigned char*>(s.plc.regs[0].data) + c.data.size()),
                  c.data);
    }
}

// Replies long enough for the 16-byte steps and their tails: each element's bytes are the wire's
// with every register's two bytes swapped and, for 4- and 8-byte elements with the most
// significant word first, the whole element reversed.
TEST(ModbusRead, LongRepliesInEveryWordOrder) {
    // The size is that of one element in memory, and whole says which of the two byte orders the
    // expectation uses. The mix of counts leaves tails of different lengths: 5 int16 are 10 bytes,
    // 33 characters take 34 bytes on the wire, and 125 int16 fill the 250 bytes of the longest
    // reply.
    const struct {
        const char* type;
        const char* endian;
        int count, size;
        bool whole;  // the element reversed whole
    } cases[] = {
        {"int16", "big", 61, 2, false},  {"string", "big", 123, 1, false}, {"int32", "big", 31, 4, true},
        {"float", "little", 31, 4, false}, {"int64", "big", 15, 8, true},  {"double", "little", 15, 8, false},
        // Lengths around the vector steps (16 and 32 bytes, the last step overlapping the one
        // before) and the longest reply.
        {"int16", "big", 5, 2, false},     {"int16", "big", 9, 2, false},   {"int32", "big", 5, 4, true},
        {"int64", "big", 3, 8, true},      {"string", "big", 33, 1, false}, {"string", "big", 17, 1, false},
        {"int16", "little", 125, 2, false}, {"int32", "big", 62, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.endian);
        Configured<Scripted<ModbusTcpClient>> s(readParam(R"({"name":"a","address":"0","data_type":")" +
                                                          std::string(c.type) + R"(","endian":")" + c.endian +
                                                          R"(","count":)" + std::to_string(c.count) +
                                                          R"(,"enable":true,"interval":100})"));
        ASSERT_TRUE(s.ok);
        s.client->reg_init(&s.plc.regs[0]);
        // Taken from the register count and not from count times size, because an odd number of
        // characters still fills a whole last register: 33 characters are 17 registers and 34
        // bytes.
        const int bytes = 2 * static_cast<_rreg_t*>(s.plc.regs[0].proto)->rcnt;
        Bytes wire(static_cast<size_t>(bytes));
        // The factor 7 is odd, so the values do not repeat within 256 bytes; with at most 250
        // bytes in a reply, a byte placed wrongly cannot match by chance.
        for (int i = 0; i < bytes; ++i) wire[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
        // The 3 added to the length covers the unit, the function and the byte count; for the
        // longest reply this is 253, which still fits in the low length byte.
        Bytes reply = {0, 0, 0, 0, 0, static_cast<unsigned char>(bytes + 3), 1, 3, static_cast<unsigned char>(bytes)};
        reply.insert(reply.end(), wire.begin(), wire.end());
        s.client->wire->queue(reply);
        s.client->reg_get(&s.plc.regs[0]);
        const int n = c.count * c.size;
        Bytes want;
        // For a whole reversal of 4-byte elements, byte 0 comes from wire byte 3 and byte 5 from 4
        // + 4 - 1 - 1 = 6. Otherwise i ^ 1 swaps neighbours, 0 with 1 and 2 with 3, which leaves
        // the registers in their order. Only n bytes are compared, so the filler after an odd
        // string is left out.
        for (int i = 0; i < n; ++i)
            want.push_back(c.whole ? wire[static_cast<size_t>((i / c.size) * c.size + c.size - 1 - i % c.size)]
                                   : wire[static_cast<size_t>(i ^ 1)]);
        auto* data = static_cast<unsigned char*>(s.plc.regs[0].data);
        EXPECT_EQ(Bytes(data, data + n), want);
    }
}

// The flag closes keeps two outcomes apart: replies after which the stream can still be used, and
// replies after which its position can no longer be relied on.
struct CheckCase {
    const char* label;
    bool tcp;
    Bytes reply;
    std::string code;  // "" : a network error
    bool closes;
};

// An exception sets the high bit of the function, so 0x83 answers function 3 and its code 2
// becomes the error code; 0x84 answers something never asked. The length case agrees with itself,
// 7 for four data bytes, but one register was requested, so the expected size comes from the
// request. A byte count of 0xFF would make the reply 9 + 255 = 264 bytes, past the 260 limit, and
// ends as a network error instead of a wait for more data.
TEST(ModbusRead, EveryResponseCheck) {
    const CheckCase cases[] = {
        {"exception 2", true, {0, 0, 0, 0, 0, 3, 1, 0x83, 0x02}, "2", false},
        {"exception of another function", true, {0, 0, 0, 0, 0, 3, 1, 0x84, 0x02}, "PLC-COMP010", true},
        {"transaction id", true, {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 1}, "PLC-COMP006", true},
        {"protocol id low", true, {0, 0, 0, 1, 0, 5, 1, 3, 2, 0, 1}, "PLC-COMP007", true},
        {"protocol id high", true, {0, 0, 1, 0, 0, 5, 1, 3, 2, 0, 1}, "PLC-COMP007", true},
        {"length", true, {0, 0, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2}, "PLC-COMP001", true},
        {"function", true, {0, 0, 0, 0, 0, 5, 1, 4, 2, 0, 1}, "PLC-COMP008", true},
        // A write's echo has four bytes after its code: gathered by that shape this reply would
        // wait for a byte that never comes.
        {"a read answered as a write", true, {0, 0, 0, 0, 0, 5, 1, 0x10, 2, 0, 1}, "PLC-COMP008", true},
        {"another function and length", true, {0, 0, 0, 0, 0, 7, 1, 4, 4, 0, 1, 0, 2}, "PLC-COMP008", true},
        {"rtu read answered as a write", false, {1, 0x10, 2, 0x12, 0x34, 0, 0}, "PLC-COMP008", true},
        {"cut reply", true, {0, 0, 0, 0, 0, 5, 1, 3, 2, 0}, "", true},
        {"byte count past 260", true, {0, 0, 0, 0, 0, 5, 1, 3, 0xFF}, "", true},
        {"rtu crc swapped", false, {1, 3, 2, 0x12, 0x34, 0x34, 0xB5}, "PLC-COMP005", true},
        {"rtu other slave", false, {2, 3, 2, 0x12, 0x34, 0, 0}, "PLC-COMP004", false},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = readParam(R"({"name":"a","address":"0","data_type":"int16","enable":true,"interval":100})");
        // Generic because the TCP and RTU clients are different types. An ASSERT that fails in
        // here leaves only the lambda, not the test.
        auto run = [&](auto& s, ScriptedConnection& wire) {
            ASSERT_TRUE(s.ok);
            s.client->reg_init(&s.plc.regs[0]);
            Bytes reply = c.reply;
            // This case gets its true CRC over the first five bytes, high byte first as in the
            // requests, so that the slave id is the only thing wrong with the reply.
            if (c.label == std::string("rtu other slave")) {
                const unsigned short crc = crc16(reply.data(), 5);
                reply[5] = crc >> 8, reply[6] = crc & 0xFF;
            }
            wire.queue(reply);
            wire.open = true;
            // Each handler compares with the expected code, so an error of the wrong kind fails as
            // well: a network error is accepted only where the code is empty, and then it has to
            // come from the receive.
            try {
                s.client->reg_get(&s.plc.regs[0]);
                ADD_FAILURE() << "accepted";
            } catch (const PlcRegisterException& e) {
                EXPECT_EQ(e.info.error_code, c.code) << e.what();
                EXPECT_EQ(e.info.error_type, PLC_REGISTER_ERROR_PROTOCOL);
            } catch (const PlcNetworkException& e) {
                EXPECT_EQ(c.code, "") << e.what();
                EXPECT_EQ(e.get_operation(), PlcNetworkException::RECEIVE);
            }
            // A refused reply must leave the register invalid, whichever check refused it.
            EXPECT_EQ(s.plc.regs[0].valid, 0);
            EXPECT_EQ(wire.closes > 0, c.closes);
        };
        if (c.tcp) {
            Configured<Scripted<ModbusTcpClient>> s(p);
            run(s, *s.client->wire);
        } else {
            Configured<Scripted<ModbusRtuClient>> s(p);
            run(s, *s.client->wire);
        }
    }
}

// A reply cut short by a time-out: the rest may still come, so the connection goes before the
// time-out passes on unchanged; the next request starts on a fresh stream.
TEST(ModbusRead, TimeOutMidReplyDropsTheConnection) {
    // The header announces 5 bytes after it, 11 in all, and only 10 are queued: the client has the
    // header and half of the value when the data runs out.
    Configured<Scripted<ModbusTcpClient>> s(readParam(R"({"name":"a","address":"0","data_type":"int16","enable":true,"interval":100})"));
    ASSERT_TRUE(s.ok);
    s.client->reg_init(&s.plc.regs[0]);
    ScriptedConnection& wire = *s.client->wire;
    // Makes an exhausted script behave as a time-out, so the cause checked below tells this case
    // from other receive errors.
    wire.timeout_when_empty = true;
    wire.open = true;
    wire.queue({0, 0, 0, 0, 0, 5, 1, 3, 2, 0x12});
    try {
        s.client->reg_get(&s.plc.regs[0]);
        ADD_FAILURE() << "accepted";
    } catch (const PlcNetworkException& e) {
        EXPECT_EQ(e.get_error_cause(), PLC_ERROR_CAUSE_NETWORK_TIMEOUT);
        EXPECT_EQ(e.get_operation(), PlcNetworkException::RECEIVE);
    }
    EXPECT_EQ(s.plc.regs[0].valid, 0);
    EXPECT_FALSE(wire.open);
    // Exactly one close: the connection is dropped at the time-out and not a second time while the
    // exception passes up.
    EXPECT_EQ(wire.closes, 1);
}

// After every exchange res_buf holds the reply just received and zeros after it, as if cleared
// before the receive, whatever the replies before it left there; after a receive that failed
// it holds only zeros.
TEST(ModbusRead, ResponseBufferHoldsOnlyTheLatestReply) {
    // Both registers belong to one client and so share its res_buf; their different lengths let a
    // short reply follow a long one.
    Configured<Scripted<ModbusTcpClient>> s(readParam(
        R"({"name":"a","address":"0","data_type":"int16","count":10,"enable":true,"interval":100},)"
        R"({"name":"b","address":"20","data_type":"int16","enable":true,"interval":100})"));
    ASSERT_TRUE(s.ok);
    s.client->reg_init(&s.plc.regs[0]);
    s.client->reg_init(&s.plc.regs[1]);
    ScriptedConnection& wire = *s.client->wire;
    wire.open = true;
    Bytes ten = {0, 0, 0, 0, 0, 23, 1, 3, 20};
    // The values run from 0xA0 to 0xB3 and none is zero, so any byte left behind shows up against
    // the expected zeros.
    for (int i = 0; i < 20; ++i) ten.push_back(static_cast<unsigned char>(0xA0 + i));
    struct Step {
        const char* label;
        int reg;
        Bytes reply;
        bool throws;
        Bytes held;  // what res_buf holds before its zeros
    };
    const Bytes one = {0, 0, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
    // The order matters, since each step starts from what the one before left in the buffer. The
    // ten-register reply is 29 bytes and the one-register reply 11, so after the second step 18
    // old bytes must be gone. The reply cut at 15 bytes reaches 4 bytes beyond the 11 of the reply
    // before it, so clearing only the previous length would leave those 4. An exception reply was
    // received whole and therefore stays in the buffer.
    const Step steps[] = {
        {"ten registers", 0, ten, false, ten},
        {"one register after ten", 1, one, false, one},
        {"ten again", 0, ten, false, ten},
        {"an exception reply", 1, {0, 0, 0, 0, 0, 3, 1, 0x83, 0x02}, true, {0, 0, 0, 0, 0, 3, 1, 0x83, 0x02}},
        {"ten again", 0, ten, false, ten},
        {"a reply cut by a time-out", 0, {0, 0, 0, 0, 0, 23, 1, 3, 20, 0x55, 0x66}, true, {}},
        {"one register after the time-out", 1, one, false, one},
        {"ten cut further than the last reply went", 0, Bytes(ten.begin(), ten.begin() + 15), true, {}},
        {"ten after a wrong byte count", 0, {0, 0, 0, 0, 0, 5, 1, 3, 0xFF}, true, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        wire.queue(step.reply);
        wire.timeout_when_empty = true;
        // An earlier step may have dropped the connection, so each step starts from an open one.
        wire.open = true;
        bool threw = false;
        try {
            s.client->reg_get(&s.plc.regs[step.reg]);
        } catch (const PlcException&) {
            threw = true;
        }
        // Bytes the client did not take must not be read as the start of the next step's reply.
        wire.reply.clear();
        EXPECT_EQ(threw, step.throws);
        Bytes expected = step.held;
        // Pads with zeros to the full buffer size, so the comparison covers the whole of res_buf
        // and not just the part the reply could reach.
        expected.resize(static_cast<size_t>(s.client->res_buf_size), 0);
        EXPECT_EQ(Bytes(s.client->res_buf, s.client->res_buf + s.client->res_buf_size), expected);
    }
}

// Bits of a group reply land in each register from its own offset, whatever the offset's
// position within a byte and whatever the register's length (the unpacking works a byte at a
// time); the reference is the plain reading of the bit field, bit b at byte b / 8, bit b % 8.
TEST(ModbusGroup, BitsAtEveryOffsetWithinAByte) {
    Bytes field(40);  // 9 + 250 bits at most
    for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<unsigned char>(i * 151 + 7);
    // Starts 1 to 9 go through every position within a byte, with 8 and 9 repeating positions 0
    // and 1 one byte further on. The counts lie on and beside multiples of 8, 32 and 64, so the
    // last bits end both on and off a byte boundary.
    for (int start = 1; start <= 9; ++start) {
        for (int count : {1, 7, 8, 9, 17, 31, 32, 33, 57, 64, 100, 250}) {
            SCOPED_TRACE("start " + std::to_string(start) + " count " + std::to_string(count));
            // The register at address 0 makes the run start there, so the address of the second
            // register is also its bit offset in the reply.
            Configured<Scripted<ModbusTcpClient>> s(readParam(
                R"({"name":"head","address":"0","data_type":"bool","enable":true,"interval":100},
                   {"name":"r","address":")" + std::to_string(start) + R"(","data_type":"bool","count":)" +
                std::to_string(count) + R"(,"enable":true,"interval":100})"));
            ASSERT_TRUE(s.ok);
            // Every register is set up before the group, as in the other group tests; grp_init
            // then joins them into requests.
            for (int i = 0; i < s.plc.reg_count; ++i) s.client->reg_init(&s.plc.regs[i]);
            s.client->grp_init(s.plc.groups);
            // Both registers must share one request even where bits between them belong to
            // neither: with start 9, bits 1 to 8 are read and left unused.
            ASSERT_EQ(s.plc.groups->req_count, 1);
            // The reply runs from bit 0 to the end of the second register: start 9 and count 250
            // are 259 bits, rounded up to 33 bytes.
            const int bits = start + count, bytes = (bits + 7) / 8;
            Bytes reply = {0, 0, 0, 0, 0, static_cast<unsigned char>(3 + bytes), 1, 1, static_cast<unsigned char>(bytes)};
            reply.insert(reply.end(), field.begin(), field.begin() + bytes);
            s.client->wire->queue(reply);
            s.client->grp_get(s.plc.groups);
            const _reg_t& r = s.plc.regs[1];
            ASSERT_EQ(r.valid, 1);
            Bytes want;
            // Each bit becomes a byte of its own holding 0 or 1; bit 9, for example, is bit 1 of
            // the second byte.
            for (int b = start; b < bits; ++b) want.push_back((field[b / 8] >> (b % 8)) & 1);
            EXPECT_EQ(Bytes(static_cast<unsigned char*>(r.data), static_cast<unsigned char*>(r.data) + count), want);
        }
    }
}

// The request dump of a group read: the label with the size, then 16 bytes a line.
TEST(ModbusGroup, RequestDumpLines) {
    // Discards what earlier code has logged, so that the number of lines can be checked exactly.
    quorcomp::testing::takeLogLines();
    // Twenty bytes give one full line and one of four; the values wrap from FF to 00 at that same
    // point. A size of zero gives the label line and no byte lines.
    Bytes bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xF0 + i);
    ModbusBaseClient::debug_grp_dump("pkt:", bytes.data(), 20);
    ModbusBaseClient::debug_grp_dump("none:", bytes.data(), 0);
    std::vector<std::string> lines = quorcomp::testing::takeLogLines();
    std::vector<std::string> want = {"pkt: sz:[20]",
                                     " f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff",
                                     " 00 01 02 03",
                                     "none: sz:[0]"};
    ASSERT_EQ(lines.size(), want.size());
    // Searched for inside the line, so whatever the logger puts around the text does not matter.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

// A group read's DEBUG lines name the request, what was received and the checked count, in
// the order of the exchange.
TEST(ModbusGroup, ExchangeLinesInOrder) {
    // Two int16 at neighbouring addresses form one run of two registers, which explains the
    // numbers below: a request of 12 bytes, a reply of 9 bytes up to and including the byte count
    // plus 4 of data, and 13 received in all.
    Configured<Scripted<ModbusTcpClient>> s(readParam(
        R"({"name":"a","address":"0","data_type":"int16","enable":true,"interval":100},)"
        R"({"name":"b","address":"1","data_type":"int16","enable":true,"interval":100})"));
    ASSERT_TRUE(s.ok);
    for (int i = 0; i < s.plc.reg_count; ++i) s.client->reg_init(&s.plc.regs[i]);
    s.client->grp_init(s.plc.groups);
    s.client->wire->queue({0, 0, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2});
    // Emptied after the set-up and just before the read, so the lines collected come from grp_get
    // alone.
    quorcomp::testing::takeLogLines();
    s.client->grp_get(s.plc.groups);
    const std::vector<std::string> lines = quorcomp::testing::takeLogLines();
    const char* const want[] = {
        "[ModbusBaseClient][grp_get]start",
        "[ModbusBaseClient][get_one_grp] pkt: sz:[12]",
        "[ModbusBaseClient][recv_res]recv step=2 msg_len=9 len_to_read=4",
        "[ModbusBaseClient][get_one_grp]recive rc[13]",
        "[ModbusBaseClient][get_one_grp]check response OK!!rcnt[2]",
        "[ModbusBaseClient][grp_get]end",
    };
    // The position only moves forward, so the wanted lines must appear in this order while other
    // lines may lie between them. Once one is missing the position stays at the end, and the lines
    // after it are reported too.
    size_t at = 0;
    for (const char* line : want) {
        while (at < lines.size() && lines[at].find(line) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(s.plc.regs[1].valid, 1);
}

TEST(ModbusGroup, RunsAndTheirRequests) {
    // The registers are listed out of address order and mix words with bits. The coils reach from
    // 0 to 1999, exactly the 2000 bits one request may ask for. The words b and c reach from 0 to
    // 10 and make 11 registers; adding a, which ends at 125, would make 126, one more than a read
    // allows, so it stays out of the run.
    Configured<Scripted<ModbusTcpClient>> s(readParam(
        R"({"name":"a","address":"124","data_type":"int32","enable":true,"interval":100},
           {"name":"b","address":"0","data_type":"int32","enable":true,"interval":100},
           {"name":"c","address":"10","data_type":"int16","enable":true,"interval":100},
           {"name":"d","address":"0","data_type":"bool","count":10,"enable":true,"interval":100},
           {"name":"e","address":"1990","data_type":"bool","count":10,"enable":true,"interval":100})"));
    ASSERT_TRUE(s.ok);
    for (int i = 0; i < s.plc.reg_count; ++i) s.client->reg_init(&s.plc.regs[i]);
    _rgrp_t* grp = s.plc.groups;
    ASSERT_NE(grp, nullptr);
    s.client->grp_init(grp);
    // Counts only the joined runs: the register at 124 is not among them, though grp_get still
    // reads it.
    ASSERT_EQ(grp->req_count, 2);
    const _grp_req* coils = grp->reqs;
    EXPECT_EQ(coils->rcnt, 2000);
    EXPECT_EQ(coils->wcnt, 2);
    const _grp_req* words = coils->next;
    EXPECT_EQ(words->rcnt, 11);
    EXPECT_EQ(words->wcnt, 2);
    auto* buf = static_cast<unsigned char*>(words->buf);
    // The request covers the whole span, gap included: address 0 and quantity 0x0B, although b and
    // c themselves fill only three registers.
    EXPECT_EQ(Bytes(buf, buf + words->req_size), (Bytes{0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0x0B}));

    // The coil run answers, the word run is refused, the register at 124 is read alone.
    ScriptedConnection& wire = *s.client->wire;
    // 2000 bits are 250 data bytes, and with the unit, function and byte count the length is 253.
    Bytes coil_reply = {0, 0, 0, 0, 0, 253, 1, 1, 250};
    coil_reply.resize(9 + 250, 0);
    coil_reply[9] = 0x01;          // bit 0: register d element 0
    // 1990 / 8 is byte 248 with remainder 6, and bit 6 of a byte is 0x40.
    coil_reply[9 + 1990 / 8] = 0x40;  // bit 1990: register e element 0
    // The replies are queued in the order the requests go out: the coil run, the word run, then
    // the single register.
    wire.queue(coil_reply);
    wire.queue({0, 0, 0, 0, 0, 3, 1, 0x83, 0x04});
    wire.queue({0, 0, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2});
    // The error is thrown only after the whole group has been tried: the refused run comes second,
    // yet the register read after it is valid below. It counts as one entry with the group kind,
    // although two registers were in that run.
    try {
        s.client->grp_get(grp);
        ADD_FAILURE() << "no group error";
    } catch (const PlcGroupRegisterException& e) {
        ASSERT_EQ(e.infos.size(), 1u);
        EXPECT_EQ(e.infos[0].error_code, "4");
        EXPECT_EQ(e.infos[0].kind, PLC_REGISTER_KIND_GROUP);
    }
    // Looks registers up by name so that the checks do not rest on their order in regs; an unknown
    // name falls back to the first register.
    auto byName = [&](const char* n) -> _reg_t& {
        for (int i = 0; i < s.plc.reg_count; ++i)
            if (strcmp(s.plc.regs[i].name, n) == 0) return s.plc.regs[i];
        return s.plc.regs[0];
    };
    EXPECT_EQ(byName("d").valid, 1);
    EXPECT_EQ(static_cast<unsigned char*>(byName("d").data)[0], 1);
    EXPECT_EQ(static_cast<unsigned char*>(byName("e").data)[0], 1);
    EXPECT_EQ(byName("b").valid, 0);
    EXPECT_EQ(byName("a").valid, 1);
    // Copied out because data is untyped storage. The reply carries 00 01 and then 00 02, and the
    // first register is the low word.
    uint32_t a = 0;
    memcpy(&a, byName("a").data, 4);
    EXPECT_EQ(a, 0x00020001u);  // little word order by default
    EXPECT_EQ(wire.closes, 0);  // an exception reply is well framed
}

// 1-byte elements read from registers come two a register, low byte first (as a string's
// characters): the request asks for as many registers as hold them, no more. Read as bits they
// are one bit each.
TEST(ModbusSetup, ByteArraysAskTwoElementsARegister) {
    // Odd counts round up, so three int8 take two registers and five bools through function 3 take
    // three. With no function given, int8 is read from registers and bool as bits. 250 elements
    // are 125 registers, the most one read may ask for.
    const struct {
        const char* reg;
        int quantity;
    } cases[] = {
        {R"("data_type":"int8","count":3)", 2},
        {R"("data_type":"int8","count":2)", 1},
        {R"("data_type":"uint8","count":4,"modbus_func":4)", 2},
        {R"("data_type":"uint8","count":1)", 1},
        {R"("data_type":"bool","count":5,"modbus_func":3)", 3},
        {R"("data_type":"bool","count":5)", 5},
        {R"("data_type":"int8","count":3,"modbus_func":2)", 3},
        {R"("data_type":"int16","count":3)", 3},
        {R"("data_type":"int8","count":250)", 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        Configured<Scripted<ModbusTcpClient>> s(readParam(R"({"name":"a","address":"10",)" + std::string(c.reg) +
                                                          R"(,"enable":true,"interval":100})"));
        ASSERT_TRUE(s.ok);
        s.client->reg_init(&s.plc.regs[0]);
        const auto* rreg = static_cast<_rreg_t*>(s.plc.regs[0].proto);
        EXPECT_EQ(rreg->rcnt, c.quantity);
        // Bytes 10 and 11 follow the 7 header bytes, the function and the address. The quantity is
        // checked here as well as in rcnt, so the frame and the size expected of the reply cannot
        // drift apart.
        EXPECT_EQ(rreg->buf[10] << 8 | rreg->buf[11], c.quantity);  // the quantity on the wire
    }
}

// The code is empty for refusals that carry only an error type. The text is compared in full, so a
// change of wording in the client needs a change here.
struct RefusalCase {
    const char* label;
    std::string param;
    PLC_MODE_TAG mode;
    int32_t type;
    std::string code;
    std::string text;
};

TEST(ModbusSetup, Refusals) {
    // The limits count registers or bits, not elements: 63 int32 are 126 registers against the 125
    // of a read, and 62 are 124 against the 123 of a write. Bits have their own limit of 2000.
    const RefusalCase cases[] = {
        {"read with a write function", readParam(R"({"name":"a","address":"1","data_type":"int16","modbus_func":6})"),
         PLC_MODE_READ, PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP008", "Unsupported modbus_func [6] (a read takes 1 to 4)"},
        {"126 registers", readParam(R"({"name":"a","address":"1","data_type":"int32","count":63})"), PLC_MODE_READ,
         PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP003", "Too many registers requested (126 > 125)"},
        {"2001 bits", readParam(R"({"name":"a","address":"1","data_type":"bool","count":2001})"), PLC_MODE_READ,
         PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP003", "Too many bits requested (2001 > 2000)"},
        {"read address past 16 bits", readParam(R"({"name":"a","address":"70000","data_type":"int16"})"),
         PLC_MODE_READ, PLC_REGISTER_ERROR_RANGE, "", "Address out of range [70000]"},
        {"write address with a tail", R"({"registers":[{"address":"12abc","data_type":"int16"}]})", PLC_MODE_WRITE,
         PLC_REGISTER_ERROR_RANGE, "", "Invalid write address [12abc]"},
        {"write function 6", R"({"registers":[{"address":"1","data_type":"int16","modbus_func":6}]})",
         PLC_MODE_WRITE, PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP008",
         "Unsupported modbus_func [6] (a write takes 15 or 16)"},
        {"write 124 registers", R"({"registers":[{"address":"1","data_type":"int32","count":62}]})", PLC_MODE_WRITE,
         PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP003", "Writing too many bits (124 > 123"},
        {"write int8", R"({"registers":[{"address":"1","data_type":"int8"}]})", PLC_MODE_WRITE,
         PLC_REGISTER_ERROR_DATA_TYPE, "", "int8 does not support writing."},
    };
    // The fixed table is copied into a vector so that the loops below can add the cases whose
    // parameters and messages are built from a value.
    std::vector<RefusalCase> all(std::begin(cases), std::end(cases));
    // A register is read and written whole: a bit suffix named as written (its case kept),
    // never the low byte.
    for (const char* bit : {"0", "1", "F", "f"}) {
        const std::string address = std::string("100.") + bit;
        all.push_back({"read bit suffix", readParam(R"({"name":"a","data_type":"bool","modbus_func":3,"address":")" +
                                                    address + "\"}"),
                       PLC_MODE_READ, PLC_REGISTER_ERROR_DEVICE, "",
                       "Modbus addresses have no bit: remove the bit suffix. [" + address + "]"});
    }
    all.push_back({"write bit suffix", R"({"registers":[{"address":"100.1","data_type":"uint16"}]})", PLC_MODE_WRITE,
                   PLC_REGISTER_ERROR_DEVICE, "", "Modbus addresses have no bit: remove the bit suffix. [100.1]"});
    // Addresses that are not wholly a number, which were read up to their first other character.
    for (const char* address : {"-1", " 5", "", "+7", "Ù£", "12abc", "1e2", "5 6", "100.10", "100.", "100.-1",
                                "0x", "0x1G", "5 "}) {
        // Every address is tried as a read and as a write because the two set-ups word the refusal
        // differently: only the read text spells out the accepted forms.
        all.push_back({"address not a number",
                       readParam(std::string(R"({"name":"a","data_type":"int16","address":")") + address + "\"}"),
                       PLC_MODE_READ, PLC_REGISTER_ERROR_RANGE, "",
                       std::string("Invalid read address [") + address +
                           "] (a number: decimal, or hexadecimal after 0x)"});
        all.push_back({"write address not a number",
                       std::string(R"({"registers":[{"data_type":"int16","address":")") + address + "\"}]}",
                       PLC_MODE_WRITE, PLC_REGISTER_ERROR_RANGE, "",
                       std::string("Invalid write address [") + address + "]"});
    }
    // Functions 1, 2 and 15 carry one bit per element.
    const std::pair<const char*, const char*> bitTypes[] = {
        {R"("data_type":"float","modbus_func":1)", "FLOAT"}, {R"("data_type":"int32","modbus_func":2)", "LONG"},
        {R"("data_type":"string","modbus_func":2)", "STRING"}, {R"("data_type":"int16","modbus_func":1)", "SHORT"},
        {R"("data_type":"double","modbus_func":1)", "DOUBLE"}};
    for (const auto& [type, name] : bitTypes)
        all.push_back({"bits read as a wide type", readParam(std::string(R"({"name":"a","address":"0",)") + type + "}"),
                       PLC_MODE_READ, PLC_REGISTER_ERROR_DATA_TYPE, "",
                       std::string("Functions 1 and 2 read bits: '") + name +
                           "' is read from registers (function 3 or 4). [0]"});
    for (const auto& [type, name] : {std::pair{"uint16", "USHORT"}, std::pair{"float", "FLOAT"}})
        all.push_back({"coils written from a wide type",
                       std::string(R"({"registers":[{"address":"0","modbus_func":15,"data_type":")") + type + "\"}]}",
                       PLC_MODE_WRITE, PLC_REGISTER_ERROR_DATA_TYPE, "",
                       std::string("Function 15 writes coils: 'BOOL' only, not '") + name + "'. [0]"});
    // What a request covers ends at 65535.
    const std::tuple<const char*, const char*, const char*> pastTheEnd[] = {
        {R"("address":"65535","data_type":"uint16","count":2)", "65535", "2 registers"},
        {R"("address":"0xFFFF","data_type":"uint32")", "0xFFFF", "2 registers"},
        {R"("address":"65535","data_type":"bool","count":2)", "65535", "2 bits"},
        {R"("address":"65535","data_type":"int8","count":3)", "65535", "2 registers"},
        {R"("address":"65534","data_type":"uint8","count":5)", "65534", "3 registers"},
        {R"("address":"65534","data_type":"double","modbus_func":4)", "65534", "4 registers"},
    };
    for (const auto& [reg, address, what] : pastTheEnd)
        all.push_back({"read past 65535", readParam(std::string(R"({"name":"a",)") + reg + "}"), PLC_MODE_READ,
                       PLC_REGISTER_ERROR_RANGE, "",
                       std::string("Register range past 65535 [") + address + "] (" + what + ")"});
    all.push_back({"write past 65535", R"({"registers":[{"address":"65535","data_type":"uint16","count":2}]})",
                   PLC_MODE_WRITE, PLC_REGISTER_ERROR_RANGE, "", "Register range past 65535 [65535] (2 registers)"});
    // 65530 + 7 - 1 is 65536, one past the end; the same seven coils at 65529 fit and are taken in
    // the next test.
    all.push_back({"coils written past 65535", R"({"registers":[{"address":"65530","data_type":"bool","count":7}]})",
                   PLC_MODE_WRITE, PLC_REGISTER_ERROR_RANGE, "", "Register range past 65535 [65530] (7 bits)"});
    for (const RefusalCase& c : all) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.param);
        Configured<Scripted<ModbusTcpClient>> s(c.param, c.mode);
        // The parse must succeed even for these parameters: the refusal belongs to the register
        // set-up, not to reading the configuration.
        ASSERT_TRUE(s.ok);
        try {
            if (c.mode == PLC_MODE_READ)
                s.client->reg_init(&s.plc.regs[0]);
            else
                s.client->wreg_init(&s.plc.wregs[0]);
            ADD_FAILURE() << "accepted";
        } catch (const PlcRegisterException& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.info.error_type, c.type);
            EXPECT_EQ(e.info.error_code, c.code);
            EXPECT_EQ(e.info.kind, c.mode == PLC_MODE_READ ? PLC_REGISTER_KIND_READ : PLC_REGISTER_KIND_WRITE);
        }
        // A refused set-up leaves proto null, so no half-built state remains for a later call or
        // for the clean-up in Configured to trip over.
        EXPECT_EQ(c.mode == PLC_MODE_READ ? s.plc.regs[0].proto : s.plc.wregs[0].proto, nullptr);
    }
}

// The edges the refusals leave: the last register and coil, hexadecimal in either case, the
// 1-byte types on bits, bool through function 16.
TEST(ModbusSetup, AddressesAndTypesAtTheirEdgesAreTaken) {
    // Each case gives the parameter, the mode, the parsed address and the quantity. Four int8 at
    // 65534 fill two registers and end exactly at 65535. Leading zeros do not mean octal, so 00012
    // is 12, while 0X10 is 16. A bool written through function 16 takes a register of its own.
    const std::tuple<std::string, PLC_MODE_TAG, int, int> cases[] = {
        {readParam(R"({"name":"a","address":"65535","data_type":"uint16"})"), PLC_MODE_READ, 65535, 1},
        {readParam(R"({"name":"a","address":"0xffff","data_type":"bool"})"), PLC_MODE_READ, 65535, 1},
        {readParam(R"({"name":"a","address":"0X10","data_type":"uint8","count":2,"modbus_func":2})"), PLC_MODE_READ,
         16, 2},
        {readParam(R"({"name":"a","address":"65534","data_type":"int8","count":4})"), PLC_MODE_READ, 65534, 2},
        {readParam(R"({"name":"a","address":"00012","data_type":"int16"})"), PLC_MODE_READ, 12, 1},
        {R"({"registers":[{"address":"65534","data_type":"uint32"}]})", PLC_MODE_WRITE, 65534, 2},
        {R"({"registers":[{"address":"65535","data_type":"bool","modbus_func":16}]})", PLC_MODE_WRITE, 65535, 1},
        {R"({"registers":[{"address":"65529","data_type":"bool","count":7}]})", PLC_MODE_WRITE, 65529, 7},
    };
    for (const auto& [param, mode, addr, rcnt] : cases) {
        SCOPED_TRACE(param);
        Configured<Scripted<ModbusTcpClient>> s(param, mode);
        ASSERT_TRUE(s.ok);
        if (mode == PLC_MODE_READ)
            s.client->reg_init(&s.plc.regs[0]);
        else
            s.client->wreg_init(&s.plc.wregs[0]);
        // The proto of a read and of a write register are both viewed through the same type here,
        // so addr and rcnt can be checked alike in both modes.
        const auto* r = static_cast<const _rreg_t*>(mode == PLC_MODE_READ ? s.plc.regs[0].proto : s.plc.wregs[0].proto);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->addr, addr);
        EXPECT_EQ(r->rcnt, rcnt);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::modbus
