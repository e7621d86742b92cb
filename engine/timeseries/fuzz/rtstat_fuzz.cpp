/*
 * Fuzz target of the window statistics options. The input is a window
 * option string; when it reads, a context is made for double[2] values,
 * fed with the input's own bytes as values (through a column pair with a
 * companion of the same bytes, too) and computed.
 *
 * Reading either succeeds with a usable option record (1 to 3 positive,
 * ascending periods; a lag of 1 to 50) or fails with an error recorded;
 * a context counts every value it accepts; a calculation that fails
 * records why; the record handed out matches the context.
 */
#include <string.h>

#include "eci_rtstat.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::string text = fuzz_text(data, size);
    ecipkval_t *list = eci_pkval_create(text.c_str());
    eci_rtstat_opt_t opt;
    if (eci_rt_stat_get_opts_win(list, &opt) != 0) {
        FUZZ_CHECK(eci_error_last_code() != 0);
        eci_pkval_destroy(list);
        eci_error_clear_all();
        return 0;
    }
    FUZZ_CHECK(opt.lag >= 1 && opt.lag <= ECI_RTSTAT_MAX_LAG);
    if (opt.bits & ECI_RTSTAT_SMA) {
        FUZZ_CHECK(opt.sma.k >= 1 && opt.sma.k <= 3);
        for (int i = 0; i < opt.sma.k; i++) FUZZ_CHECK(opt.sma.period[i] > 0 && (i == 0 || opt.sma.period[i] > opt.sma.period[i - 1]));
    }
    // Any positive period is legal and costs a ring of that many doubles
    // per element; periods beyond a million only measure the machine's
    // memory, so the run stops at reading them.
    if ((opt.bits & ECI_RTSTAT_SMA) && opt.sma.period[opt.sma.k - 1] > 1000000) {
        eci_pkval_destroy(list);
        eci_error_clear_all();
        return 0;
    }
    ecidtpar_t dt;
    FUZZ_CHECK(eci_rt_ut_get_coldtpar("double[2]", &dt) == 0);
    eci_rtstat_t *ctx = opt.bits != 0 ? eci_rt_stat_init(&opt, &dt, ECI_RTSTAT_MODE_WINDOW) : nullptr;
    FUZZ_CHECK(opt.bits == 0 || ctx != nullptr);

    // The input's bytes as samples of a kind-101 companion: 8-byte
    // timestamp, then the two doubles.
    const size_t nvals = size / 16 < 64 ? size / 16 : 64;
    std::vector<uint8_t> samples;
    for (size_t i = 0; i < nvals; i++) {
        uint64_t ts = i;
        samples.insert(samples.end(), (uint8_t *)&ts, (uint8_t *)&ts + 8);
        samples.insert(samples.end(), data + 16 * i, data + 16 * i + 16);
    }
    eci_rtstat_src_t comp = {samples.data(), (int32_t)nvals, 101, dt};
    const eci_rtstat_src_t *sides[2] = {nullptr, &comp};
    const int32_t elems[2] = {(int32_t)(size % 2), 1};
    if (eci_rt_stat_add_pair(&ctx, &dt, ECI_RTSTAT_MODE_WINDOW, list, sides, elems) != 0) {
        FUZZ_CHECK(eci_error_last_code() != 0);
        eci_error_clear_all();
    }
    eci_pkval_destroy(list);
    if (ctx == nullptr) {
        eci_error_clear_all();
        return 0;
    }
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < nvals; i++) FUZZ_CHECK(eci_rt_stat_acc(ctx, data + 16 * i, 16, 1) == 0);
        FUZZ_CHECK(eci_rt_stat_acc_count(ctx) == (int64_t)nvals);
        if (eci_rt_stat_calc(ctx, 1, 2) != 0) {
            FUZZ_CHECK(eci_error_last_code() != 0);
            eci_error_clear_all();
        }
        sdstat_t s;
        FUZZ_CHECK(eci_rt_stat_set_sdstat(ctx, &s) == &s);
        FUZZ_CHECK(s.elements == 2);
        FUZZ_CHECK(s.basic == nullptr ? s.count == 0 : s.count == (int32_t)nvals);
        eci_rt_stat_clear(ctx);
    }
    eci_rt_stat_end(ctx);
    eci_error_clear_all();
    return 0;
}
