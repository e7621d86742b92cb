// cfg_init as a table of JSON texts: the settings it gives or its refusal, with the log line that
// says why; then the group list, the bit suffix, the settings dump and cfg_term.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cfg.h"
#include "log_capture.h"

namespace corvantaquor::component::standard::commons::plc {
namespace {

using quorcomp::testing::takeLogLines;

// A parsed record that frees itself.
struct Parsed {
    explicit Parsed(const std::string& json, PLC_MODE_TAG mode = PLC_MODE_READ) {
        takeLogLines();
        result = cfg_init_reason(json.c_str(), &plc, mode, &why);
        log = takeLogLines();
    }
    ~Parsed() { cfg_term(&plc); }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    std::string allLines() const {
        std::string all;
        for (const auto& line : log) all += line + "\n";
        return all;
    }

    _plc_t plc{};
    int result = 0;
    cfg_refusal why;
    std::vector<std::string> log;
};

const std::string ERROR = "0 ";
const std::string WARNING = "1 ";
const std::string INFO = "2 ";

struct Accepted {
    const char* label;
    std::string json;
    PLC_MODE_TAG mode;
    std::function<void(const _plc_t&)> check;
};

TEST(CfgInit, AcceptedTextsGiveTheirSettings) {
    const std::vector<Accepted> cases = {
        {"defaults", "{}", PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_STREQ(p.pctx.host, "");
             EXPECT_EQ(p.pctx.port, 0);
             EXPECT_EQ(p.pctx.timeout, 500);
             EXPECT_EQ(p.pctx.connect_timeout, 500);
             EXPECT_STREQ(p.pctx.serial_dev, "");
             EXPECT_EQ(p.pctx.baud, 9600);
             EXPECT_EQ(p.pctx.data_bit, 8);
             EXPECT_EQ(p.pctx.stop_bit, 1);
             EXPECT_EQ(p.pctx.parity, '\0');
             EXPECT_EQ(p.pctx.slave_id, 255);
             EXPECT_EQ(p.pctx.endian, PLC_ENDIAN_LITTLE);
             EXPECT_EQ(p.pctx.log_value_print, 100);
             EXPECT_EQ(p.keep_connect, 0);
             EXPECT_EQ(p.machine_id, 0);
             EXPECT_EQ(p.reg_count, 0);
             EXPECT_EQ(p.regs, nullptr);
             EXPECT_EQ(p.groups, nullptr);
         }},
        {"zero values take defaults, slave id 0 stays",
         R"({"baud":0,"data_bit":0,"stop_bit":0,"read_timeout":0,"connect_timeout":0,"log_value_print":0,"slave_id":0})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.pctx.baud, 9600);
             EXPECT_EQ(p.pctx.data_bit, 8);
             EXPECT_EQ(p.pctx.stop_bit, 1);
             EXPECT_EQ(p.pctx.timeout, 500);
             EXPECT_EQ(p.pctx.connect_timeout, 500);
             EXPECT_EQ(p.pctx.log_value_print, 100);
             EXPECT_EQ(p.pctx.slave_id, 0);
         }},
        {"negative time-outs take the default", R"({"read_timeout":-5,"connect_timeout":-1})", PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.pctx.timeout, 500);
             EXPECT_EQ(p.pctx.connect_timeout, 500);
         }},
        {"time-out key by mode", R"({"read_timeout":700,"write_timeout":900})", PLC_MODE_WRITE,
         [](const _plc_t& p) { EXPECT_EQ(p.pctx.timeout, 900); }},
        {"time-outs at their bound", R"({"read_timeout":60000,"connect_timeout":60000,"machine_id":2147483647})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.pctx.timeout, 60000);
             EXPECT_EQ(p.pctx.connect_timeout, 60000);
             EXPECT_EQ(p.machine_id, 2147483647);
         }},
        {"one name for an enabled and a disabled register, and a name of 255 bytes",
         R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":100},
                          {"name":"a","data_type":"int32"},
                          {"name":")" + std::string(255, 'n') + R"(","data_type":"int16"}]})",
         PLC_MODE_READ, [](const _plc_t& p) { EXPECT_EQ(p.reg_count, 3); }},
        {"common keys",
         R"({"host":"10.0.0.5","port":65535,"serial_dev":"/dev/ttyS0","parity":"Even","serial_mode":2,
             "sum_check":true,"mewtocol_fp2_compatible":true,"keep_connect":true,"machine_id":13,
             "machine_sub_id":7,"enable_group_read":true,"enable_mc_block_read":true,"log_value_print":1})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_STREQ(p.pctx.host, "10.0.0.5");
             EXPECT_EQ(p.pctx.port, 65535);
             EXPECT_STREQ(p.pctx.serial_dev, "/dev/ttyS0");
             EXPECT_EQ(p.pctx.parity, 'E');
             EXPECT_EQ(p.pctx.serial_mode, 2);
             EXPECT_EQ(p.pctx.sum_check, 1);
             EXPECT_EQ(p.pctx.fp2_compatible, 1);
             EXPECT_EQ(p.keep_connect, 1);
             EXPECT_EQ(p.machine_id, 13);
             EXPECT_EQ(p.machine_sub_id, 7);
             EXPECT_EQ(p.pctx.group_read, 1);
             EXPECT_EQ(p.pctx.mc_block_read, 1);
             EXPECT_EQ(p.pctx.log_value_print, 1);
         }},
        {"wrong JSON types convert as json-c converts them",
         R"({"port":"502","host":5,"keep_connect":"yes","machine_id":13.9,"baud":true})", PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.pctx.port, 502);
             EXPECT_STREQ(p.pctx.host, "5");
             EXPECT_EQ(p.keep_connect, 1);
             EXPECT_EQ(p.machine_id, 13);
             EXPECT_EQ(p.pctx.baud, 1);
         }},
        {"plc endian BIG in any case", R"({"endian":"BIG"})", PLC_MODE_READ,
         [](const _plc_t& p) { EXPECT_EQ(p.pctx.endian, PLC_ENDIAN_BIG); }},
        {"unrecognised plc endian is big", R"({"endian":"middle"})", PLC_MODE_READ,
         [](const _plc_t& p) { EXPECT_EQ(p.pctx.endian, PLC_ENDIAN_BIG); }},
        {"null or empty plc endian is little", R"({"endian":""})", PLC_MODE_READ,
         [](const _plc_t& p) { EXPECT_EQ(p.pctx.endian, PLC_ENDIAN_LITTLE); }},
        {"register fields and sizes",
         R"({"endian":"big","registers":[
             {"name":"b","schema_name":"s","address":"M0","data_type":"bool","count":16,"enable":true,"interval":1000},
             {"name":"l","address":"D0","data_type":"int32","count":3,"enable":true,"interval":1000,"endian":"LITTLE",
              "modbus_func":4,"program":2},
             {"name":"t","address":"D10","data_type":"string","count":20,"enable":true,"interval":1000,"endian":"odd"},
             {"name":"c","address":"D20","data_type":"int8","enable":true,"interval":1000,"count":0},
             {"name":"f","address":"D30","data_type":"Float","enable":true,"interval":1000}]})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             ASSERT_EQ(p.reg_count, 5);
             const _reg_t& b = p.regs[0];
             EXPECT_EQ(b.index, 1);
             EXPECT_STREQ(b.schema_name, "s");
             EXPECT_EQ(b.dtype, DT_BOOL);
             EXPECT_STREQ(b.dtype_name, "BOOL");
             EXPECT_EQ(b.data_size, 16);
             EXPECT_EQ(b.modbus_func, 1);
             EXPECT_EQ(b.endian, PLC_ENDIAN_BIG);
             const _reg_t& l = p.regs[1];
             EXPECT_EQ(l.data_size, 12);
             EXPECT_EQ(l.modbus_func, 4);
             EXPECT_EQ(l.program, 2);
             EXPECT_EQ(l.endian, PLC_ENDIAN_LITTLE);
             const _reg_t& t = p.regs[2];
             EXPECT_EQ(t.data_size, 20);
             EXPECT_EQ(t.modbus_func, 3);
             EXPECT_EQ(t.endian, PLC_ENDIAN_BIG);  // an unknown text takes the plc level
             const _reg_t& c = p.regs[3];
             EXPECT_EQ(c.count, 1);
             EXPECT_EQ(c.data_size, 1);
             EXPECT_EQ(p.regs[4].dtype, DT_FLT);
             for (int i = 0; i < p.reg_count; ++i) {
                 const _reg_t& r = p.regs[i];
                 // The whole buffer, at least 4 bytes, is zero.
                 const int size = std::max(r.data_size, 4);
                 EXPECT_EQ(std::count(static_cast<const char*>(r.data), static_cast<const char*>(r.data) + size, 0),
                           size);
                 EXPECT_EQ(r.valid, 0);
                 EXPECT_EQ(r.outcolumn, nullptr);
             }
         }},
        {"interval truncated to 100 ms", R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":250},
             {"name":"b","data_type":"int16","enable":true,"interval":150}]})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.regs[0].interval, 100);
             EXPECT_EQ(p.regs[1].interval, 200);
         }},
        {"disabled registers count and join no group",
         R"({"registers":[{"name":"a","data_type":"int16","interval":100},{"name":"b","data_type":"int16","enable":false,
             "interval":40,"count":999}]})",
         PLC_MODE_READ,
         [](const _plc_t& p) {
             EXPECT_EQ(p.reg_disabled, 2);
             EXPECT_EQ(p.groups, nullptr);
             EXPECT_EQ(p.regs[0].disabled, 1);
         }},
        {"disabled register of the largest value a client reads",
         R"({"registers":[{"name":"bits","address":"X0000","data_type":"bool","count":8192}]})", PLC_MODE_READ,
         [](const _plc_t& p) {
             ASSERT_EQ(p.reg_count, 1);
             EXPECT_EQ(p.regs[0].data_size, PLC_MAX_VALUE_SIZE);
             EXPECT_NE(p.regs[0].data, nullptr);
         }},
        {"write registers",
         R"({"setting_option":"Reception","endian":"big","registers":[
             {"address":"D100.F","data_type":"bool","count":0,"enable":true,"write_type":"Event",
              "trigger_component":"tc","trigger_data":"td","write_component":"wc","write_data":"wd"},
             {"address":"D200","data_type":"int32","count":3,"write_type":"fix","fix_value":"42","endian":"little",
              "program":3,"modbus_func":6}]})",
         PLC_MODE_WRITE,
         [](const _plc_t& p) {
             EXPECT_EQ(p.setting_option, SETTING_OPTION_RECEPTION);
             EXPECT_EQ(p.regs, nullptr);
             ASSERT_EQ(p.wreg_count, 2);
             EXPECT_EQ(p.wreg_disabled, 1);
             const wreg_t& a = p.wregs[0];
             EXPECT_STREQ(a.address_text, "D100.F");
             EXPECT_STREQ(a.address, "D100");
             EXPECT_EQ(a.bit, 15);
             EXPECT_EQ(a.count, 1);
             EXPECT_EQ(a.data_size, 1);
             EXPECT_EQ(a.modbus_func, 15);
             EXPECT_EQ(a.write_type, WRITE_TYPE_EVENT);
             EXPECT_EQ(a.endian, PLC_ENDIAN_BIG);
             EXPECT_STREQ(a.trigger_component, "tc");
             EXPECT_STREQ(a.trigger_data, "td");
             EXPECT_STREQ(a.write_component, "wc");
             EXPECT_STREQ(a.write_data, "wd");
             EXPECT_STREQ(a.fix_value, "");
             const wreg_t& b = p.wregs[1];
             EXPECT_EQ(b.data_size, 12);
             EXPECT_EQ(b.modbus_func, 6);
             EXPECT_EQ(b.write_type, WRITE_TYPE_FIX);
             EXPECT_STREQ(b.fix_value, "42");
             EXPECT_EQ(b.endian, PLC_ENDIAN_LITTLE);
             EXPECT_EQ(b.program, 3);
             EXPECT_EQ(b.disabled, 1);
         }},
        {"write type and setting option unknown texts", R"({"setting_option":"glob","registers":[
             {"data_type":"int8","write_type":"sometimes"}]})",
         PLC_MODE_WRITE,
         [](const _plc_t& p) {
             EXPECT_EQ(p.setting_option, SETTING_OPTION_NONE);
             EXPECT_EQ(p.wregs[0].write_type, WRITE_TYPE_NONE);
         }},
        {"another mode reads the common keys only",
         R"({"host":"h","registers":[{"data_type":"nonsense"}]})", static_cast<PLC_MODE_TAG>(7),
         [](const _plc_t& p) {
             EXPECT_STREQ(p.pctx.host, "h");
             EXPECT_EQ(p.reg_count, 0);
             EXPECT_EQ(p.wreg_count, 0);
         }},
    };
    for (const Accepted& c : cases) {
        Parsed parsed(c.json, c.mode);
        ASSERT_EQ(parsed.result, 0) << c.label << "\n" << parsed.allLines();
        SCOPED_TRACE(c.label);
        c.check(parsed.plc);
    }
}

struct Refused {
    const char* label;
    std::string json;
    PLC_MODE_TAG mode;
    std::string line;               // the log line that says why ("" when none is written)
    std::vector<std::string> why;   // the refusal's register name, key and value
};

TEST(CfgInit, RefusedTextsLogWhyAndLeaveTheRecordEmpty) {
    const std::vector<Refused> cases = {
        {"not JSON", "{\"host\":", PLC_MODE_READ, "", {"", "", "unexpected end of data"}},
        {"the text null", "null", PLC_MODE_READ, "", {"", "", "null"}},
        {"unknown data type", R"({"registers":[{"name":"a","data_type":"real","enable":true,"interval":100}]})",
         PLC_MODE_READ, ERROR + "Not support data type 'real'", {"a", "data_type", "real"}},
        {"missing data type", R"({"registers":[{"name":"a"}]})", PLC_MODE_READ, ERROR + "Not support data type ''",
         {"a", "data_type", ""}},
        // An entry that is no object names itself, not a data type nobody gave.
        {"null register entry", R"({"registers":[null]})", PLC_MODE_READ,
         ERROR + "A register must be an object. (registers[0]: null)", {"", "registers[0]", "null"}},
        {"register entry a string", R"({"registers":[{"name":"a","data_type":"int16"},"abc"]})", PLC_MODE_READ,
         ERROR + "A register must be an object. (registers[1]: abc)", {"", "registers[1]", "abc"}},
        {"write register entry a number", R"({"registers":[7]})", PLC_MODE_WRITE,
         ERROR + "A register must be an object. (registers[0]: 7)", {"", "registers[0]", "7"}},
        {"unknown data type in write mode", R"({"registers":[{"address":"D1","data_type":"word"}]})", PLC_MODE_WRITE,
         ERROR + "Not support data type 'word'", {"D1", "data_type", "word"}},
        {"registers not an array", R"({"registers":{"name":"a"}})", PLC_MODE_READ, ERROR + "'registers' is not an array",
         {"", "registers", R"({ "name": "a" })"}},
        {"registers a number in write mode", R"({"registers":3})", PLC_MODE_WRITE, ERROR + "'registers' is not an array",
         {"", "registers", "3"}},
        {"port above 65535", R"({"port":70000})", PLC_MODE_READ, ERROR + "Invalid port. (port:70000, 0 to 65535)",
         {"", "port", "70000"}},
        {"negative port", R"({"port":-1})", PLC_MODE_WRITE, ERROR + "Invalid port. (port:-1, 0 to 65535)",
         {"", "port", "-1"}},
        {"enabled count above 255",
         R"({"registers":[{"name":"s","data_type":"string","count":256,"enable":true,"interval":100}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (s count:256, 0 to 255)", {"s", "count", "256"}},
        {"enabled negative count",
         R"({"registers":[{"name":"n","data_type":"int16","count":-2,"enable":true,"interval":100}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (n count:-2, 0 to 255)", {"n", "count", "-2"}},
        {"enabled interval below 100 ms",
         R"({"registers":[{"name":"q","data_type":"int16","enable":true,"interval":99}]})", PLC_MODE_READ,
         ERROR + "Invalid register interval. (q interval:99 msec, 100 msec or more)", {"q", "interval", "99"}},
        {"enabled register without interval", R"({"registers":[{"name":"q","data_type":"int16","enable":true}]})",
         PLC_MODE_READ, ERROR + "Invalid register interval. (q interval:0 msec, 100 msec or more)",
         {"q", "interval", ""}},
        // Disabled registers get their value buffer too: a count once took 2 GB for this one.
        {"disabled string of the largest count",
         R"({"registers":[{"name":"big","data_type":"string","count":2147483647}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (big count:2147483647)", {"big", "count", "2147483647"}},
        {"disabled value one byte past the largest a client reads",
         R"({"registers":[{"name":"bits","data_type":"bool","count":8193,"enable":false}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (bits count:8193)", {"bits", "count", "8193"}},
        {"enabled value past the largest a client reads",
         R"({"registers":[{"name":"d","data_type":"double","count":1025,"enable":true,"interval":100}]})",
         PLC_MODE_READ, ERROR + "Invalid register count. (d count:1025)", {"d", "count", "1025"}},
        {"negative data size past 32 bits, disabled",
         R"({"registers":[{"name":"n","data_type":"int64","enable":false,"count":-497289274}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (n count:-497289274)", {"n", "count", "-497289274"}},
        {"data size past 32 bits, even disabled",
         R"({"registers":[{"name":"h","data_type":"int64","count":2147483647}]})", PLC_MODE_READ,
         ERROR + "Invalid register count. (h count:2147483647)", {"h", "count", "2147483647"}},
        {"negative write count", R"({"registers":[{"address":"D1","data_type":"int16","count":-1}]})", PLC_MODE_WRITE,
         ERROR + "Invalid register count. (D1 count:-1)", {"D1", "count", "-1"}},
        // The framework would hand the second register the first one's column: of the same type,
        // the two registers' values would interleave in it.
        {"one name for two column types",
         R"({"registers":[{"name":"t","data_type":"int16","enable":true,"interval":100},
                          {"name":"t","data_type":"int32","enable":true,"interval":200}]})",
         PLC_MODE_READ,
         ERROR + "Register name used twice: each enabled register has a column of its own. (t: registers 1 and 2)",
         {"t", "name", "t"}},
        {"one name for two array sizes",
         R"({"registers":[{"name":"t","data_type":"int16","count":2,"enable":true,"interval":100},
                          {"name":"t","data_type":"int16","count":3,"enable":true,"interval":100}]})",
         PLC_MODE_READ,
         ERROR + "Register name used twice: each enabled register has a column of its own. (t: registers 1 and 2)",
         {"t", "name", "t"}},
        {"one name for one column type",
         R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":100},
                          {"name":"b","data_type":"int16","interval":100},
                          {"name":"a","data_type":"int16","address":"7","enable":true,"interval":100}]})",
         PLC_MODE_READ,
         ERROR + "Register name used twice: each enabled register has a column of its own. (a: registers 1 and 3)",
         {"a", "name", "a"}},
        // Every copy would end at the NUL: "7\u0000junk" was written as 7.
        {"NUL in a fixed value", R"({"registers":[{"address":"10","data_type":"uint16","fix_value":"7\u0000junk"}]})",
         PLC_MODE_WRITE, ERROR + "A text holding a NUL character is refused. (fix_value: 7\\u0000junk)",
         {"10", "fix_value", "7\\u0000junk"}},
        {"NUL in an address", R"({"registers":[{"name":"a","address":"0\u0000junk","data_type":"int16"}]})",
         PLC_MODE_READ, ERROR + "A text holding a NUL character is refused. (address: 0\\u0000junk)",
         {"a", "address", "0\\u0000junk"}},
        {"NUL in the host", R"({"host":"127.0.0.1\u0000x"})", PLC_MODE_READ,
         ERROR + "A text holding a NUL character is refused. (host: 127.0.0.1\\u0000x)",
         {"", "host", "127.0.0.1\\u0000x"}},
        // One character after the "." that is no hexadecimal digit once read bit 0.
        {"bit suffix not hexadecimal", R"({"registers":[{"name":"r","address":"D100.g","data_type":"bool"}]})",
         PLC_MODE_READ, ERROR + "Invalid bit suffix: one hexadecimal digit after '.'. (r address:D100.g)",
         {"r", "address", "D100.g"}},
        {"write bit suffix not hexadecimal", R"({"registers":[{"address":"D100.G","data_type":"bool"}]})",
         PLC_MODE_WRITE, ERROR + "Invalid bit suffix: one hexadecimal digit after '.'. (D100.G address:D100.G)",
         {"D100.G", "address", "D100.G"}},
        // Time-outs had no bound: json-c cut each of these to 2147483647 ms.
        {"read time-out 1e300", R"({"read_timeout":1e300})", PLC_MODE_READ,
         ERROR + "Invalid time-out. (read_timeout:1e300, at most 60000 msec)", {"", "read_timeout", "1e300"}},
        {"read time-out 2^63", R"({"read_timeout":9223372036854775808})", PLC_MODE_READ,
         ERROR + "Invalid time-out. (read_timeout:9223372036854775808, at most 60000 msec)",
         {"", "read_timeout", "9223372036854775808"}},
        {"connect time-out 2^32 + 500", R"({"connect_timeout":4294967796})", PLC_MODE_WRITE,
         ERROR + "Invalid time-out. (connect_timeout:4294967796, at most 60000 msec)",
         {"", "connect_timeout", "4294967796"}},
        {"write time-out 2^31", R"({"write_timeout":2147483648})", PLC_MODE_WRITE,
         ERROR + "Invalid time-out. (write_timeout:2147483648, at most 60000 msec)",
         {"", "write_timeout", "2147483648"}},
        {"read time-out one above the bound", R"({"read_timeout":60001})", PLC_MODE_READ,
         ERROR + "Invalid time-out. (read_timeout:60001, at most 60000 msec)", {"", "read_timeout", "60001"}},
        {"write address of 256 bytes",
         R"({"registers":[{"address":")" + std::string(256, '1') + R"(","data_type":"int16"}]})", PLC_MODE_WRITE,
         ERROR + "Register address too long. (" + std::string(64, '1') + "...(192 bytes left out) address:" +
             std::string(64, '1') + "...(192 bytes left out), 256 bytes, at most 255)",
         {std::string(64, '1') + "...(192 bytes left out)", "address",
          std::string(64, '1') + "...(192 bytes left out)"}},
        // Cut to 32 bits it was refused as the machine id 2147483647.
        {"machine id past 32 bits", R"({"machine_id":4294967309})", PLC_MODE_READ,
         ERROR + "Invalid machine id. (machine_id:4294967309)", {"", "machine_id", "4294967309"}},
        // The column's name: a longer one failed the column's creation with a framework code.
        {"register name of 256 bytes",
         R"({"registers":[{"name":")" + std::string(256, 'n') + R"(","data_type":"int16"}]})", PLC_MODE_READ,
         ERROR + "Register name too long. (" + std::string(64, 'n') +
             "...(192 bytes left out): 256 bytes, at most 255)",
         {std::string(64, 'n') + "...(192 bytes left out)", "name",
          std::string(64, 'n') + "...(192 bytes left out)"}},
    };
    for (const Refused& c : cases) {
        Parsed parsed(c.json, c.mode);
        EXPECT_EQ(parsed.result, -1) << c.label;
        EXPECT_EQ((std::vector<std::string>{parsed.why.name, parsed.why.key, parsed.why.value}), c.why) << c.label;
        if (!c.line.empty()) {
            EXPECT_TRUE(parsed.logged(c.line)) << c.label << "\n" << parsed.allLines();
        }
        EXPECT_EQ(parsed.plc.regs, nullptr) << c.label;
        EXPECT_EQ(parsed.plc.wregs, nullptr) << c.label;
        EXPECT_EQ(parsed.plc.groups, nullptr) << c.label;
        EXPECT_EQ(parsed.plc.reg_count, 0) << c.label;
        EXPECT_EQ(parsed.plc.wreg_count, 0) << c.label;
        EXPECT_EQ(parsed.plc.pctx.host, nullptr) << c.label;
        EXPECT_EQ(parsed.plc.pctx.serial_dev, nullptr) << c.label;
        EXPECT_FALSE(parsed.logged(INFO + "[PLC Setting]")) << c.label;
    }
}

TEST(CfgInit, WarningsOfMissingAndDisabledRegistersAreNoFailure) {
    const std::vector<std::pair<std::string, PLC_MODE_TAG>> cases = {
        {"{}", PLC_MODE_READ}, {"{}", PLC_MODE_WRITE}, {R"({"registers":null})", PLC_MODE_READ},
        {R"({"registers":[]})", PLC_MODE_READ}, {R"({"registers":[{"data_type":"int8"}]})", PLC_MODE_READ},
        {R"({"registers":[{"data_type":"int8","enable":false}]})", PLC_MODE_WRITE}};
    for (const auto& [json, mode] : cases) {
        Parsed parsed(json, mode);
        EXPECT_EQ(parsed.result, 0) << json;
        EXPECT_TRUE(parsed.logged(WARNING + "Enable device is 0")) << json << "\n" << parsed.allLines();
        EXPECT_EQ(parsed.logged(WARNING + "Not found 'registers'"), json == "{}") << json;
    }
}

// The intervals in array order, and the group list cfg_init makes of them: largest interval
// first, each group's registers in index order.
TEST(CfgInit, GroupsRunFromTheLargestIntervalWithRegistersInIndexOrder) {
    struct Case {
        std::vector<int> intervals;  // 0: disabled
        std::vector<std::pair<int, std::vector<int>>> groups;
    };
    const std::vector<Case> cases = {
        {{1000, 200, 1000}, {{1000, {1, 3}}, {200, {2}}}},
        {{300, 300, 300}, {{300, {1, 2, 3}}}},
        {{100, 0, 500, 100, 0, 500, 250}, {{500, {3, 6}}, {200, {7}}, {100, {1, 4}}}},
        {{199, 150, 100}, {{100, {1, 2, 3}}}},
    };
    for (const Case& c : cases) {
        std::string json = R"({"registers":[)";
        for (size_t i = 0; i < c.intervals.size(); ++i) {
            json += (i ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i + 1) +
                    R"(","data_type":"int16","interval":)" + std::to_string(c.intervals[i] ? c.intervals[i] : 100) +
                    R"(,"enable":)" + (c.intervals[i] ? "true" : "false") + "}";
        }
        json += "]}";
        Parsed parsed(json);
        ASSERT_EQ(parsed.result, 0) << json << parsed.allLines();
        std::vector<std::pair<int, std::vector<int>>> groups;
        for (const _rgrp_t* g = parsed.plc.groups; g != nullptr; g = g->next) {
            std::vector<int> indexes;
            for (const _reg_t* r = g->regs; r != nullptr; r = r->next) indexes.push_back(r->index);
            groups.emplace_back(g->interval, indexes);
            EXPECT_EQ(g->reqs, nullptr);
            EXPECT_EQ(g->req_count, 0);
        }
        EXPECT_EQ(groups, c.groups) << json;
    }
}

TEST(CfgInit, OneHexDigitAfterTheSecondToLastDotIsTheBit) {
    const std::vector<std::tuple<const char*, const char*, int>> cases = {
        {"D100.F", "D100", 15}, {"D100.a", "D100", 10}, {"M0.7", "M0", 7},   {"D100.10", "D100.10", -1},
        {"D100.E", "D100", 14}, {".5", ".5", -1},        {"X.5", "X", 5},     {"D100", "D100", -1},
        {"", "", -1},           {"a.", "a.", -1},
    };
    for (const auto& [text, address, bit] : cases) {
        Parsed parsed(std::string(R"({"registers":[{"name":"r","data_type":"int16","address":")") + text +
                      R"("}]})");
        ASSERT_EQ(parsed.result, 0) << text;
        EXPECT_STREQ(parsed.plc.regs[0].address, address) << text;
        EXPECT_EQ(parsed.plc.regs[0].bit, bit) << text;
    }
}

TEST(CfgInit, SettingsDumpListsEachGroupAndItsRegisters) {
    Parsed parsed(R"({"host":"10.1.2.3","port":502,"slave_id":3,"keep_connect":true,
        "serial_dev":"/dev/ttyUSB0","baud":19200,"parity":"N","serial_mode":1,"registers":[
        {"name":"flags","schema_name":"sch","address":"M10.a","data_type":"bool","count":4,"enable":true,"interval":1000},
        {"name":"temp","address":"D7","data_type":"double","enable":true,"interval":200},
        {"name":"off","address":"D9","data_type":"int8","interval":200}]})");
    ASSERT_EQ(parsed.result, 0);
    const std::vector<std::string> expected = {
        INFO + "[PLC Setting]",
        INFO + "- PLC IP:10.1.2.3 PORT:502 SLAVE:3 KP:1",
        INFO + "-        DEVICE:/dev/ttyUSB0 BAUD:19200 DB:8 SB:1 PARITY:N MODE:1",
        INFO + "  - REQ 1 INT:1000 REG-CNT:1",
        INFO + "    [REGS]",
        INFO + "     1 M10.a[4] BOOL dtsz:1 dasz:4 flags(sch)",
        INFO + "  - REQ 2 INT:200 REG-CNT:1",
        INFO + "    [REGS]",
        INFO + "     2 D7[1] DOUBLE dtsz:8 dasz:8 temp()",
        INFO + "==========================",
    };
    EXPECT_EQ(parsed.log, expected) << parsed.allLines();
}

// A text a refusal echoes: whole when short, NUL written out, cut after 64 bytes, never inside
// a UTF-8 sequence, saying how many bytes were left out.
TEST(CfgInit, ShownTextsAreCutAndShowTheirNul) {
    const std::string two = "\xc3\xa9";  // one character of two bytes
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(65, 'x'), std::string(64, 'x') + "...(1 bytes left out)"},
        {std::string(1 << 20, 'x'), std::string(64, 'x') + "...(1048512 bytes left out)"},
        {std::string(63, 'x') + two + "tail", std::string(63, 'x') + "...(6 bytes left out)"},
        {std::string(62, 'x') + two + "tail", std::string(62, 'x') + two + "...(4 bytes left out)"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(cfg_shown_text(text), shown) << text.size();
}

TEST(CfgInit, TermEmptiesAndToleratesNull) {
    cfg_term(nullptr);
    _plc_t plc{};
    ASSERT_EQ(cfg_init(R"({"host":"h","registers":[{"name":"a","data_type":"int8","enable":true,"interval":100}]})",
                       &plc, PLC_MODE_READ),
              0);
    cfg_term(&plc);
    EXPECT_EQ(plc.regs, nullptr);
    EXPECT_EQ(plc.groups, nullptr);
    EXPECT_EQ(plc.reg_count, 0);
    EXPECT_EQ(plc.pctx.host, nullptr);
    cfg_term(&plc);  // twice is harmless
    EXPECT_EQ(cfg_init(nullptr, &plc, PLC_MODE_READ), -1);
    EXPECT_EQ(cfg_init("{}", nullptr, PLC_MODE_READ), -1);
}

TEST(CfgInit, DisplayNamesByCode) {
    const std::vector<std::string> names(g_dtname, g_dtname + DT_COUNT);
    EXPECT_EQ(names, (std::vector<std::string>{"", "BOOL", "BYTE", "SHORT", "LONG", "LONGLONG", "UBYTE", "USHORT",
                                               "ULONG", "ULONGLONG", "FLOAT", "DOUBLE", "STRING"}));
    EXPECT_STREQ(KEY_PROT, "port");
    EXPECT_STREQ(KEY_MEWTOCOL_FP2, "mewtocol_fp2_compatible");
    EXPECT_STREQ(KEY_WREG_DATATYPE_ID, "data_type");
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc
