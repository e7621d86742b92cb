// cfg_init over any text in read and write mode (the parameter arrives over HTTP): it either
// refuses with the record emptied or fills a record whose groups and sizes are consistent. And
// the start's check of the stand-ins' tables before it: what a table takes, cfg_init takes too,
// but for the refusals the table cannot see (listed at the check); every refusal's texts are cut.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cfg.h"
#include "fuzz_check.h"
#include "plc_component_start.h"
#include "quorcomp_param_tables.h"

namespace plc = corvantaquor::component::standard::commons::plc;

namespace {

void check_read(const plc::_plc_t& config) {
    int grouped = 0;
    int32_t previous = INT32_MAX;
    for (const plc::_rgrp_t* group = config.groups; group != nullptr; group = group->next) {
        FUZZ_CHECK(group->interval >= plc::PLC_MIN_READ_INTERVAL && group->interval % 100 == 0);
        FUZZ_CHECK(group->interval < previous);  // largest first, each interval once
        previous = group->interval;
        int index = 0;
        for (const plc::_reg_t* reg = group->regs; reg != nullptr; reg = reg->next) {
            FUZZ_CHECK(!reg->disabled && reg->interval == group->interval && reg->index > index);
            FUZZ_CHECK(reg->count >= 1 && reg->count <= plc::PLC_MAX_READ_COUNT);
            index = reg->index;
            ++grouped;
        }
    }
    FUZZ_CHECK(grouped == config.reg_count - config.reg_disabled);
    for (int32_t i = 0; i < config.reg_count; ++i) {
        const plc::_reg_t& reg = config.regs[i];
        FUZZ_CHECK(reg.dtype >= plc::DT_BOOL && reg.dtype <= plc::DT_STR);
        FUZZ_CHECK(reg.data != nullptr && reg.name != nullptr && reg.address != nullptr);
        FUZZ_CHECK(reg.bit >= -1 && reg.bit <= 15);
        // Disabled registers too: the text's count must not size a buffer past what a client reads.
        FUZZ_CHECK(reg.data_size <= plc::PLC_MAX_VALUE_SIZE);
        // The whole value buffer is there to be written.
        if (reg.data_size > 0) std::memset(reg.data, 0xA5, static_cast<size_t>(reg.data_size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (plc::PLC_MODE_TAG mode : {plc::PLC_MODE_READ, plc::PLC_MODE_WRITE}) {
        plc::cfg_refusal why;
        const bool read = mode == plc::PLC_MODE_READ;
        const bool checked = plc::parameter_accepted(
            text.c_str(), read ? quorcomp::params::tables::plc_reader() : quorcomp::params::tables::plc_writer(),
            read ? "name" : "address", &why);
        plc::_plc_t config{};
        if (plc::cfg_init_reason(text.c_str(), &config, mode, &why) != 0) {
            // Beyond the tables: names (twice, or longer than a column holds), a bit suffix that
            // is no hexadecimal digit, an entry of "registers" that is no object, a NUL in a text.
            FUZZ_CHECK(!checked || why.key == "name" || why.key == "address" || why.key.rfind("registers[", 0) == 0 ||
                       text.find("\\u0000") != std::string::npos || why.value == "out of memory");
            constexpr size_t SHOWN_MAX = quorcomp::params::STATUS_ECHO_LIMIT + 40;  // the cut text and its count
            FUZZ_CHECK(why.name.size() <= SHOWN_MAX && why.value.size() <= SHOWN_MAX);
            FUZZ_CHECK(config.regs == nullptr && config.wregs == nullptr && config.groups == nullptr);
            FUZZ_CHECK(config.pctx.host == nullptr && config.pctx.serial_dev == nullptr);
            continue;
        }
        FUZZ_CHECK(config.pctx.timeout > 0 && config.pctx.connect_timeout > 0);
        FUZZ_CHECK(config.pctx.timeout <= plc::PLC_MAX_TIMEOUT_MS && config.pctx.connect_timeout <= plc::PLC_MAX_TIMEOUT_MS);
        if (mode == plc::PLC_MODE_READ) check_read(config);
        for (int32_t i = 0; i < config.wreg_count; ++i) FUZZ_CHECK(config.wregs[i].count >= 1);
        plc::cfg_term(&config);
    }
    return 0;
}
