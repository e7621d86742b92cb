// A register address (the parameter arrives over HTTP) through each protocol's set-up, read and
// write. Input: byte 0 the protocol (3E, 1E, JTEKT nano, plus, PC10G, PC3J, FINS, Modbus TCP),
// byte 1 the data type, byte 2 read or write, the rest the address text. A refusal names the
// register and the address as given; an accepted address is wholly its protocol's form, so the
// same text with a character no form has after it is refused (never read up to that character
// as the register before it), and so is it with a blank before it (FINS skips leading blanks).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cfg.h"
#include "fuzz_check.h"
#include "plc_client.h"
#include "plc_common.h"

namespace plc = corvantaquor::component::standard::commons::plc;

namespace {

struct Protocol {
    int machine;
    int sub;
};
constexpr Protocol PROTOCOLS[] = {{1, 0}, {2, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {4, 0}, {13, 0}};
const char* const TYPES[] = {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                             "float", "double", "string"};

// Whether the set-up of address took it (true) or refused it naming the register and the text
// (false); -1 when the configuration itself refused the text.
int set_up(const Protocol& p, const char* type, bool read, const std::string& address) {
    nlohmann::json entry = {{"address", address}, {"data_type", type}, {"enable", true}};
    if (read) {
        entry["name"] = "r";
        entry["interval"] = 100;
    } else {
        entry["write_type"] = "fix";
        entry["fix_value"] = "0";
    }
    const nlohmann::json parameter = {{"machine_id", p.machine}, {"machine_sub_id", p.sub}, {"host", "127.0.0.1"},
                                      {"port", 1}, {"registers", nlohmann::json::array({entry})}};
    const std::string text = parameter.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    plc::_plc_t config{};
    if (plc::cfg_init(text.c_str(), &config, read ? plc::PLC_MODE_READ : plc::PLC_MODE_WRITE) != 0) return -1;
    int taken = -1;
    std::unique_ptr<plc::PlcClient> client = plc::PlcClient::create_client(&config);
    const std::string given = read ? plc::address_as_sent(config.regs[0]) : plc::address_as_sent(config.wregs[0]);
    try {
        if (read)
            client->reg_init(&config.regs[0]);
        else
            client->wreg_init(&config.wregs[0]);
        taken = 1;
        FUZZ_CHECK((read ? config.regs[0].proto : config.wregs[0].proto) != nullptr);
    } catch (const plc::PlcRegisterException& e) {
        taken = 0;
        FUZZ_CHECK(e.info.reg_name == (read ? std::string("r") : given));
        FUZZ_CHECK(e.info.reg_address == given);
        FUZZ_CHECK((read ? config.regs[0].proto : config.wregs[0].proto) == nullptr);
    } catch (const plc::PlcException&) {
        taken = 0;
    }
    if (read)
        client->reg_free(&config.regs[0]);
    else
        client->wreg_free(&config.wregs[0]);
    client.reset();
    plc::cfg_term(&config);
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Protocol& p = PROTOCOLS[data[0] % std::size(PROTOCOLS)];
    const char* type = TYPES[data[1] % std::size(TYPES)];
    const bool read = data[2] % 2 == 0;
    const std::string address(reinterpret_cast<const char*>(data) + 3, size - 3);
    if (address.find('\0') != std::string::npos) return 0;
    if (set_up(p, type, read, address) != 1) return 0;
    FUZZ_CHECK(set_up(p, type, read, address + "!") != 1);
    if (p.machine != 4) FUZZ_CHECK(set_up(p, type, read, " " + address) != 1);
    return 0;
}
