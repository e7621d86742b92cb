// The write loop's cost per arriving value without the PLC: process_value over a client that
// takes the value and sends nothing, for one value that triggers two registers (a fixed uint16
// and an int16 event written to an int32 register, exact-name matching) and for one value of
// 64 int16 elements written as 64 int32 values. Beside it the limit: a plain loop converting the
// same elements into the same slots. The ratio is printed.
//
//   write_loop_bench [--tiny]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plc_write_action_thread.h"
#include "scripted_write_client.h"

namespace base = corvantaquor::component::standard::commons::plc;
namespace action = corvantaquor::component::standard::action::commons::plc;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
    double loop_ns, copy_ns;
};

Result run(int elements, long rounds) {
    char address_a[] = "200", address_b[] = "210", source[] = "plc1", data[] = "temp", fix[] = "0x10", empty[] = "";
    std::vector<base::wreg_t> wregs(2);
    for (base::wreg_t& w : wregs) {
        w.trigger_component = source;
        w.trigger_data = data;
        w.write_component = empty;
        w.write_data = empty;
    }
    wregs[0].address_text = wregs[0].address = address_a;
    wregs[0].dtype = base::DT_UI16;
    wregs[0].dtype_size = 2;
    wregs[0].count = 1;
    wregs[0].write_type = base::WRITE_TYPE_FIX;
    wregs[0].fix_value = fix;
    wregs[1].address_text = wregs[1].address = address_b;
    wregs[1].dtype = base::DT_I32;
    wregs[1].dtype_size = 4;
    wregs[1].count = elements;
    wregs[1].write_type = base::WRITE_TYPE_EVENT;
    wregs[1].fix_value = empty;
    base::_plc_t config{};
    config.wregs = wregs.data();
    config.wreg_count = 2;
    config.setting_option = base::SETTING_OPTION_RECEPTION;
    config.keep_connect = 1;
    config.pctx.status = quor_status_alloc();
    action::testing::DrivenWriteThread loop(&config);
    action::testing::ScriptedWriteClient* client = loop.scripted;

    QUOR_INCOLUMN column{};
    column.data_type = {QUOR_TYPE_INT16, static_cast<uint8_t>(elements == 1 ? 0 : elements)};
    column.source_component = source;
    column.data_name = data;
    std::vector<char> entry(sizeof(QUOR_RECORD_DATA) + 2 * static_cast<size_t>(elements));
    auto* e = reinterpret_cast<QUOR_RECORD_DATA*>(entry.data());
    e->data_size = static_cast<uint32_t>(2 * elements);
    e->timestamp = 1;
    for (int i = 0; i < elements; ++i) {
        const int16_t v = static_cast<int16_t>(-i);
        memcpy(entry.data() + sizeof(QUOR_RECORD_DATA) + 2 * i, &v, 2);
    }

    action::WriteErrorState errors;
    uint64_t writes = 0;
    const auto t0 = Clock::now();
    for (long r = 0; r < rounds; ++r) {
        loop.process_value(column, *e, errors, writes);
        // The client keeps every value it was given: keep it from growing over the run.
        client->puts.clear();
        client->strings.clear();
        client->addresses.clear();
        client->log.clear();
    }
    const auto t1 = Clock::now();
    if (writes != static_cast<uint64_t>(2 * rounds)) {
        fprintf(stderr, "writes missing: %llu of %ld\n", static_cast<unsigned long long>(writes), 2 * rounds);
        exit(1);
    }

    std::vector<uint64_t> slots(static_cast<size_t>(elements) + 1);
    volatile uint64_t keep = 0;
    const auto t2 = Clock::now();
    for (long r = 0; r < rounds; ++r) {
        slots[0] = 16;
        for (int i = 0; i < elements; ++i) {
            int16_t v;
            memcpy(&v, entry.data() + sizeof(QUOR_RECORD_DATA) + 2 * i, 2);
            slots[static_cast<size_t>(i) + 1] = static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        keep = keep + slots[static_cast<size_t>(r) % slots.size()];
    }
    const auto t3 = Clock::now();
    quor_status_free(config.pctx.status);
    return {std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds,
            std::chrono::duration<double, std::nano>(t3 - t2).count() / rounds};
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const long rounds = tiny ? 100 : 100000;
    for (int elements : {1, 64}) {
        const Result r = run(elements, rounds);
        printf("value of %2d element(s), 2 registers: write loop %9.1f ns  conversion loop %7.1f ns  ratio %7.1f\n",
               elements, r.loop_ns, r.copy_ns, r.loop_ns / r.copy_ns);
    }
    return 0;
}
