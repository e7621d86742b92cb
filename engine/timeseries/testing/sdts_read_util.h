/*
 * Test helper of the read tests: samples as (time, value bytes), and a
 * column read through the cursor's block reader (memory, storage or both)
 * until the read says it ended.
 */
#ifndef SDTS_READ_UTIL_H
#define SDTS_READ_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "sd.h"
#include "sdts_cfb.h"
#include "sdts_col.h"
#include "sdts_get_int.h"

namespace readtest {

using Bytes = std::vector<uint8_t>;

struct Sample {
    uint64_t ts;
    Bytes val;
    bool operator==(const Sample &o) const { return ts == o.ts && val == o.val; }
};

template <typename T> inline Bytes bytes_of(T v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// Reads [from, to] through the cursor's block reader, room samples a
// call, and decodes the blocks; statuses of the calls in *st.
inline std::vector<Sample> read_blocks(sdtsdb_t *db, const sdtscol_t *col, int flags, uint64_t from, uint64_t to,
                                int32_t room, std::vector<int> *st, sdtscfb_t *r = nullptr, size_t bufsz = 4096)
{
    sdtscol_t *c = const_cast<sdtscol_t *>(col);
    std::vector<Sample> out;
    sdtsrdpos_t rd;
    memset(&rd, 0, sizeof rd);
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    for (int guard = 0; guard < 100000; guard++) {
        Bytes buf(bufsz);
        int32_t n = 0;
        sdtsrdrate_t rate{};
        int s = sdts_get_col_fmd(db, c, flags, from, to, room, &rd, &rate, buf.data(), (int64_t)buf.size(), &n, r,
                                 sdts_cfb_col(r, c));
        if (st != nullptr) st->push_back(s);
        if (s < 0) {
            ADD_FAILURE() << "error " << sd_get_err();
            return out;
        }
        EXPECT_LE(n, room);
        size_t at = 0;
        for (int32_t j = 0; j < n; j++) {
            Sample x;
            if (c->kind == SDTS_CT_H || c->kind == SDTS_CT_M) {
                x.ts = sdts_rdrate_ts(&rate, j, desc);
                if (j == 0) {
                    EXPECT_EQ(x.ts, rate.ts);
                }
                size_t vs = c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL ? c->dt[2].ecount : c->dsize;
                x.val.assign(buf.begin() + (long)at, buf.begin() + (long)(at + vs));
                at += vs;
            } else if (c->kind == SDTS_CT_LF) {
                memcpy(&x.ts, &buf[at], 8);
                x.val.assign(buf.begin() + (long)at + 8, buf.begin() + (long)at + 8 + c->dsize);
                at += 8 + c->dsize;
            } else {
                uint16_t l;
                memcpy(&x.ts, &buf[at], 8);
                memcpy(&l, &buf[at + 8], 2);
                x.val.assign(buf.begin() + (long)at + 10, buf.begin() + (long)at + 10 + l);
                at += 10 + l;
            }
            out.push_back(x);
        }
        if (s == 0 || s == SDTS_BLK_MEMEND || s == SDTS_BLK_FINISHED) return out;
    }
    ADD_FAILURE() << "the read does not end";
    return out;
}

} // namespace readtest

#endif /* SDTS_READ_UTIL_H */
