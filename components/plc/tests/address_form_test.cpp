// Every protocol's address form through one table of cases, read and write: an address either
// reads the register it names (the protocol's fake holds a marker there, and the read returns
// it) or is refused at set-up, before a byte is sent, naming the register and the address as the
// parameter gave it. Then the stand-in reader's start with each protocol's fake listening: the
// texts that used to read another register fail the start with the register's error, its name
// and the text, cut as every value a status error repeats.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fins_fake_server.h"
#include "jtekt_fake_server.h"
#include "mc_fake_server.h"
#include "mc_test_util.h"
#include "native_fixture.h"

namespace corvantaquor::component::standard::commons::plc::testing {
namespace {

enum class Proto { E3, E1, Jtekt, Fins };

const char* nameOf(Proto p) {
    switch (p) {
    case Proto::E3: return "3E";
    case Proto::E1: return "1E";
    case Proto::Jtekt: return "JTEKT";
    default: return "FINS";
    }
}

// One fake of each protocol, the computer link one a PLUS.
struct Fakes {
    mcfake::McFakeServer e3{mcfake::McFakeServer::Frame::E3};
    mcfake::McFakeServer e1{mcfake::McFakeServer::Frame::E1};
    clfake::ClFakeServer cl{clfake::PLUS};
    finsfake::FinsFakeServer fins;

    std::unique_ptr<Config> config(Proto p, const std::string& registers, PLC_MODE_TAG mode) {
        switch (p) {
        case Proto::E3: return std::make_unique<Config>(1, e3.port(), registers, mode);
        case Proto::E1: return std::make_unique<Config>(2, e1.port(), registers, mode);
        case Proto::Jtekt: return std::make_unique<Config>(3, cl.port(), registers, mode, R"(,"machine_sub_id":2)");
        default: return std::make_unique<Config>(4, fins.port(), registers, mode);
        }
    }
};

constexpr uint16_t MARK = 0x1234;

// Where a read must find its value: the word (or, for a bit, the word holding it) a fake keeps.
struct Spot {
    unsigned code;  // device code (3E, 1E), byte space (computer link), word area code (FINS)
    int64_t word;
    int bit = -1;   // -1: the whole word (read as int16); else the bit (read as bool)
    bool point = false;  // a bit device's point number instead of a word (MC, computer link)
};

void place(Fakes& f, Proto p, const Spot& s, bool on) {
    const uint16_t word = !on ? 0 : s.bit < 0 ? MARK : static_cast<uint16_t>(1u << s.bit);
    switch (p) {
    case Proto::E3:
        if (s.point) f.e3.setBit(s.code, s.word, on); else f.e3.setWord(s.code, s.word, word);
        break;
    case Proto::E1:
        if (s.point) f.e1.setBit(s.code, s.word, on); else f.e1.setWord(s.code, s.word, word);
        break;
    case Proto::Jtekt:
        if (s.point) f.cl.setBit(static_cast<int>(s.code), static_cast<uint32_t>(s.word), on);
        else f.cl.setWord(static_cast<int>(s.code), static_cast<uint32_t>(s.word), word);
        break;
    case Proto::Fins: f.fins.setWord(s.code, static_cast<unsigned>(s.word), word); break;
    }
}

struct Accepted {
    Proto proto;
    std::string address;
    Spot spot;
};

// The texts each protocol's form takes, and the register each names.
TEST(AddressForm, ValidFormsReadTheRegisterTheyName) {
    const unsigned D3 = 0xA8, W3 = 0xB4, X3 = 0x9C, D1 = 0x4420, X1 = 0x5820, W1 = 0x5720;
    const unsigned DM = 0x82, CIO = 0xB0, WR = 0xB1;
    const int PLAIN = clfake::PLAIN;
    const std::vector<Accepted> cases = {
        {Proto::E3, "D100", {D3, 100}},
        {Proto::E3, "d100", {D3, 100}},
        {Proto::E3, "D0", {D3, 0}},
        {Proto::E3, "D16777215", {D3, 16777215}},
        {Proto::E3, "W1A", {W3, 0x1A}},
        {Proto::E3, "w1a", {W3, 0x1A}},
        {Proto::E3, "X1F", {X3, 0x1F, 0, true}},
        {Proto::E3, "D100.A", {D3, 100, 10}},
        {Proto::E3, "D100.a", {D3, 100, 10}},
        {Proto::E1, "D100", {D1, 100}},
        {Proto::E1, "W1A", {W1, 0x1A}},
        {Proto::E1, "X1F", {X1, 0x1F, 0, true}},
        {Proto::E1, "D7.4", {D1, 7, 4}},
        {Proto::Jtekt, "D0100", {PLAIN, 0x1100}},
        {Proto::Jtekt, "d0100", {PLAIN, 0x1100}},
        {Proto::Jtekt, "D100", {PLAIN, 0x1100}},
        {Proto::Jtekt, "D0FFF", {PLAIN, 0x1FFF}},
        {Proto::Jtekt, "D0100.3", {PLAIN, 0x1100, 3}},
        {Proto::Jtekt, "X001A", {PLAIN, 0x1000 + 0x1A, 0, true}},
        {Proto::Fins, "D100", {DM, 100}},
        {Proto::Fins, "D100.5", {DM, 100, 5}},
        {Proto::Fins, "D100.05", {DM, 100, 5}},
        {Proto::Fins, "D100.F", {DM, 100, 15}},
        {Proto::Fins, "CIO0010.05", {CIO, 10, 5}},
        {Proto::Fins, "0010.05", {CIO, 10, 5}},
        {Proto::Fins, "W20.15", {WR, 20, 15}},
    };
    Fakes fakes;
    for (const Accepted& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.proto)) + " " + c.address);
        const bool bit = c.spot.bit >= 0 || c.spot.point;
        auto config = fakes.config(c.proto, readReg("r", c.address, bit ? "bool" : "int16"), PLC_MODE_READ);
        ASSERT_TRUE(config->client);
        place(fakes, c.proto, c.spot, true);
        std::string message;
        const PlcRegisterErrorInfo refused = registerError([&] { config->client->reg_init(config->reg("r")); }, &message);
        ASSERT_EQ(refused.error_type, -1) << message;
        config->client->open();
        config->client->reg_get(config->reg("r"));
        EXPECT_EQ(config->reg("r")->valid, 1);
        if (bit)
            EXPECT_EQ(config->data("r"), (std::vector<uint8_t>{1}));
        else
            EXPECT_EQ(config->data("r"), (std::vector<uint8_t>{MARK & 0xFF, MARK >> 8}));
        place(fakes, c.proto, c.spot, false);
    }
}

struct Refused {
    Proto proto;
    PLC_MODE_TAG mode;
    std::string address;
    std::string type;
    int32_t error_type;
    std::string message;
};

// Texts that are not wholly the protocol's form, each once read as another register, and range
// errors that say so: refused before anything is sent, naming the register and the text as given.
TEST(AddressForm, OtherTextsAreRefusedNamingTheRegisterAndTheText) {
    const PLC_MODE_TAG R = PLC_MODE_READ, W = PLC_MODE_WRITE;
    const int32_t RANGE = PLC_REGISTER_ERROR_RANGE, TYPE = PLC_REGISTER_ERROR_DATA_TYPE,
                  DEVICE = PLC_REGISTER_ERROR_DEVICE;
    std::vector<Refused> cases;
    // MC 3E and 1E: the device letters, then wholly digits of the device's radix.
    for (Proto p : {Proto::E3, Proto::E1}) {
        for (const char* address : {"D100.10", "D100.", "D100abc", "D", "D 100", "D+100", "D-1", "D100 ", "DD100"}) {
            for (PLC_MODE_TAG mode : {R, W})
                cases.push_back({p, mode, address, "int16", RANGE,
                                 std::string("Invalid device number. [") + address + "] (D takes decimal digits only)"});
        }
        cases.push_back({p, R, "X1G", "bool", RANGE, "Invalid device number. [X1G] (X takes hexadecimal digits only)"});
        cases.push_back({p, W, "X1G", "bool", RANGE, "Invalid device number. [X1G] (X takes hexadecimal digits only)"});
        cases.push_back({p, R, "X", "bool", RANGE, "Invalid device number. [X] (X takes hexadecimal digits only)"});
        // The bit as written, never lower-cased.
        cases.push_back({p, R, "D100.A", "int16", TYPE, "D100.A is 'BOOL' only."});
        cases.push_back({p, R, "M10.A", "bool", DEVICE, "Bit address is word register only. [M10.A]"});
    }
    cases.push_back({Proto::E3, R, " D100", "int16", RANGE, "Unsupport register. ' D100')"});
    cases.push_back({Proto::E3, W, " D100", "int16", RANGE, "Unsupport register ' D100'."});
    // 24 bits of device number: a read of two words from the last one was an unknown register.
    cases.push_back({Proto::E3, R, "D16777215", "int32", RANGE, "Register range past D16777215. [D16777215] (2 words)"});
    cases.push_back({Proto::E3, W, "D16777215", "int32", RANGE, "Register range past D16777215. [D16777215] (2 words)"});
    cases.push_back({Proto::E3, R, "D16777216", "int16", RANGE,
                     "Device number out of range. [D16777216] (D0 to D16777215)"});
    cases.push_back({Proto::E3, R, "X1000000", "bool", RANGE, "Device number out of range. [X1000000] (X0 to XFFFFFF)"});
    cases.push_back({Proto::E1, R, "D2147483648", "int16", RANGE,
                     "Device number out of range. [D2147483648] (D0 to D2147483647)"});
    // JTEKT: the area letters, then wholly hexadecimal digits.
    for (const char* address : {"D 0100", "D-1", "D+0100", "D0100.10", "D0100.", "D01G0", "D", "D0100 "}) {
        for (PLC_MODE_TAG mode : {R, W})
            cases.push_back({Proto::Jtekt, mode, address, "int16", RANGE,
                             std::string("Invalid register number. ['") + address + "']"});
    }
    cases.push_back({Proto::Jtekt, R, "D0100.A", "int16", TYPE, "'D0100.A' is 'BOOL' only."});
    cases.push_back({Proto::Jtekt, R, "X001A.B", "bool", TYPE, "Bit address is work register only. ['X001A.B']"});
    // FINS: the area, a decimal number, and one bit (".nn" or ".h") for bool only.
    cases.push_back({Proto::Fins, R, "D100.5.1", "bool", RANGE,
                     "Unsupport register. (invalid format register bit address strings '.5.1') ['D100.5.1' dt=1 ec=1 ]"});
    cases.push_back({Proto::Fins, W, "D100.5.1", "bool", RANGE,
                     "Unsupport register. (invalid format register bit address strings '.5.1') ['D100.5.1' dt=1 ec=1 ]"});
    cases.push_back({Proto::Fins, R, "D100abc", "int16", RANGE,
                     "Unsupport register. (invalid format register address strings '100abc') ['D100abc' dt=3 ec=1 ]"});
    cases.push_back({Proto::Fins, R, "D100.A", "int16", TYPE,
                     "Bit address is required only for 'BOOL' Data Type. [D100.A]"});
    cases.push_back({Proto::Fins, R, "D32767", "int32", RANGE,
                     "Out of register address. [ addr=D32767 dt=4 ec=2 maddr=32767 dsz=4 ]"});
    cases.push_back({Proto::Fins, R, "T5.03", "bool", RANGE,
                     "Unsupport register. (register 'T' has no bit address) ['T5.03' dt=1 ec=1 ]"});

    Fakes fakes;
    for (const Refused& c : cases) {
        const bool read = c.mode == PLC_MODE_READ;
        SCOPED_TRACE(std::string(nameOf(c.proto)) + (read ? " read " : " write ") + "'" + c.address + "' " + c.type);
        auto config =
            fakes.config(c.proto, read ? readReg("r", c.address, c.type) : writeReg(c.address, c.type), c.mode);
        ASSERT_TRUE(config->client);
        std::string message;
        const PlcRegisterErrorInfo info = registerError(
            [&] {
                if (read)
                    config->client->reg_init(&config->plc.regs[0]);
                else
                    config->client->wreg_init(&config->plc.wregs[0]);
            },
            &message);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(info.error_type, c.error_type) << message;
        EXPECT_EQ(info.reg_name, read ? "r" : c.address);
        EXPECT_EQ(info.reg_address, c.address);
        EXPECT_EQ(read ? config->plc.regs[0].proto : config->plc.wregs[0].proto, nullptr);
    }
    EXPECT_TRUE(fakes.e3.requests().empty());
    EXPECT_TRUE(fakes.e1.requests().empty());
    EXPECT_TRUE(fakes.cl.requests().empty());
    EXPECT_TRUE(fakes.fins.messages().empty());
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::testing

namespace quor::core::fw {
namespace {

const BaseId READER_BASE(std::string("b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71"));

class AddressFormStart : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(READER_BASE, PLC_READER_PLUGIN);
    }
};

std::vector<std::string> textsOf(const QuorError& error) {
    std::vector<std::string> texts;
    for (const QuorErrorParameter& p : error.parameters)
        texts.push_back(p.type == QuorErrorParameter::Text ? p.text : std::to_string(p.value.i));
    return texts;
}

// Each protocol's start with its fake listening: an address that read another register fails
// the start with the register's error [name, address as given, "read"]; nothing reaches the fake.
TEST_F(AddressFormStart, EachProtocolRefusesAtStartWhatReadAnotherRegister) {
    namespace plc = corvantaquor::component::standard::commons::plc;
    mcfake::McFakeServer e3(mcfake::McFakeServer::Frame::E3);
    mcfake::McFakeServer e1(mcfake::McFakeServer::Frame::E1);
    clfake::ClFakeServer cl(clfake::PLUS);
    finsfake::FinsFakeServer fins;
    const std::string longAddress = "D" + std::string(100, '1');
    const struct {
        int machine;
        uint16_t port;
        std::string address;
        std::string type;
        int index;  // 8 device, 9 range, 10 data type
        std::string shown;
    } cases[] = {
        {3, cl.port(), "D 0100", "int16", 9, "D 0100"},
        {3, cl.port(), "D-1", "int16", 9, "D-1"},
        {3, cl.port(), "D+0100", "int16", 9, "D+0100"},
        {3, cl.port(), "D0100.10", "int16", 9, "D0100.10"},
        {1, e3.port(), "D100.10", "int16", 9, "D100.10"},
        {1, e3.port(), "D100.", "int16", 9, "D100."},
        {1, e3.port(), "D100abc", "int16", 9, "D100abc"},
        {1, e3.port(), "D", "int16", 9, "D"},
        {1, e3.port(), "X1G", "bool", 9, "X1G"},
        {1, e3.port(), "D16777215", "int32", 9, "D16777215"},
        {1, e3.port(), "D100.A", "int16", 10, "D100.A"},
        {1, e3.port(), longAddress, "int16", 9, plc::cfg_shown_text(longAddress)},
        {2, e1.port(), "D100.10", "int16", 9, "D100.10"},
        {2, e1.port(), "D100.", "int16", 9, "D100."},
        {2, e1.port(), "D100abc", "int16", 9, "D100abc"},
        {2, e1.port(), "D", "int16", 9, "D"},
        {2, e1.port(), "X1G", "bool", 9, "X1G"},
        {4, fins.port(), "D100.5.1", "bool", 9, "D100.5.1"},
        {4, fins.port(), "D32767", "int32", 9, "D32767"},
        {4, fins.port(), "D100.A", "int16", 10, "D100.A"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.machine) + " " + c.address);
        const std::string parameter = R"({"machine_id":)" + std::to_string(c.machine) +
                                      R"(,"machine_sub_id":2,"host":"127.0.0.1","port":)" + std::to_string(c.port) +
                                      R"(,"registers":[{"name":"r","address":")" + c.address + R"(","data_type":")" +
                                      c.type + R"(","enable":true,"interval":100}]})";
        auto instance = createNative("refused" + std::to_string(n++), READER_BASE);
        ASSERT_NE(instance, nullptr);
        instance->setParameter(parameter, true);
        EXPECT_EQ(testing::errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED);
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error);
        EXPECT_TRUE(instance->stop(true, 20));
        const QuorStatusImpl stored = testing::lastStoredStatus(*instance);
        ASSERT_FALSE(stored.errors.empty());
        EXPECT_EQ(stored.errors.front().index, c.index);
        EXPECT_EQ(textsOf(stored.errors.front()), (std::vector<std::string>{"r", c.shown, "read"}));
    }
    EXPECT_TRUE(e3.requests().empty());
    EXPECT_TRUE(e1.requests().empty());
    EXPECT_TRUE(cl.requests().empty());
    EXPECT_TRUE(fins.messages().empty());
}

}  // namespace
}  // namespace quor::core::fw
