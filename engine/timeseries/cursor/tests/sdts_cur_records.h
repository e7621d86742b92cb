/*
 * Test helper of the cursor tests: one fixed insert sequence over two L
 * columns, the records its cursors must give, and the readers that turn a
 * cursor's records into lines for comparison.
 */
#ifndef SDTS_CUR_RECORDS_H
#define SDTS_CUR_RECORDS_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sd.h"
#include "sdts_cur.h"
#include "sdts_ins.h"

namespace curtest {

constexpr uint64_t kT0 = 1700000000000000000ull;
constexpr uint64_t kS = 1000000000ull;
constexpr uint64_t kMs = 1000000ull;

using Recs = std::vector<std::string>;

/* Two L columns of doubles (parameters plus extra):
 *   a: 1 at T0, 2 at T0+1s, 3 at T0+2s, 4 at T0+3.5s
 *   b: 10 at T0+1s, 20 at T0+2.5s, 30 at T0+3.5s */
inline void fill_two(sdtsdb_t *db, const std::string &extra, int32_t ids[2])
{
    const std::string par = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64;" + extra;
    ids[0] = sdts_create_col(db, "a", par.c_str());
    ids[1] = sdts_create_col(db, "b", par.c_str());
    ASSERT_GT(ids[0], 0) << sd_get_err();
    ASSERT_GT(ids[1], 0) << sd_get_err();
    const struct {
        int col;
        uint64_t ms;
        double v;
    } seq[] = {{0, 0, 1}, {1, 1000, 10}, {0, 1000, 2}, {0, 2000, 3}, {1, 2500, 20}, {0, 3500, 4}, {1, 3500, 30}};
    for (const auto &x : seq) ASSERT_EQ(sdts_insert(db, ids[x.col], kT0 + x.ms * kMs, &x.v, 8), 1) << sd_get_err();
}

/* What the cursors over the sequence give. */
inline const Recs kColAsc = {"0:a=1", "1000:a=2", "1000:b=10", "2000:a=3", "2500:b=20", "3500:a=4", "3500:b=30"};
inline const Recs kTableAsc = {"0:1,-", "1000:2,10", "2000:3,-", "2500:-,20", "3500:4,30"};
/* Intervals of 1 s labelled by start over [T0, T0+5s): the last carries both. */
inline const Recs kIntervalStart = {"0/0:1=1,0=-", "1000/0:1=2,1=10", "2000/0:1=3,1=20", "3000/0:1=4,1=30",
                                    "4000/9:2=4,2=30"};
/* Tumbling windows of 2 s over [T0, T0+4s] with statistics. */
inline const Recs kTumbleStat = {"w1 0:1,-", "w1 1000:2,10", "w1 S[0,1999999999ns]m00:2,1", "w2 2000:3,-",
                                 "w2 2500:-,20", "w2 3500:4,30", "w2 S[2000,3999999999ns]m02000:2,2"};

inline Recs reversed(const Recs &r) { return Recs(r.rbegin(), r.rend()); }

inline std::string ms_of(uint64_t ts)
{
    char buf[48];
    int64_t d = (int64_t)(ts - kT0);
    if (d % (int64_t)kMs == 0)
        snprintf(buf, sizeof buf, "%lld", (long long)(d / (int64_t)kMs));
    else
        snprintf(buf, sizeof buf, "%lldns", (long long)d);
    return buf;
}

inline std::string num(const sdtscurval_t &v)
{
    if (v.value == nullptr) return "-";
    double d;
    memcpy(&d, v.value, 8);
    char buf[32];
    snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

/* Every record of a column cursor: "<ms>:<column>=<value>". */
inline std::vector<std::string> column_records(sdtscur_t *c, int32_t a)
{
    std::vector<std::string> out;
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        sdtscurval_t v;
        EXPECT_EQ(sdts_get_cur_dat(c, &v), 0);
        out.push_back(ms_of(c->ts) + ":" + (v.colidx == a ? "a" : "b") + "=" + num(v));
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    return out;
}

/* Every record of a table or window cursor: "<ms>:a,b", statistics
 * records "S<ms>:count_a,count_b", window records prefixed "w<no> ". */
inline std::vector<std::string> table_records(sdtscur_t *c, bool windows = false)
{
    std::vector<std::string> out;
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        std::vector<sdtscurval_t> v(c->ncol);
        EXPECT_EQ(sdts_get_cur_val(c, v.data(), c->ncol), 0);
        std::string s = windows ? "w" + std::to_string(c->win_no) + " " : "";
        if (c->rflg == SDTS_REC_STAT) {
            s += "S";
            if (windows) s += "[" + ms_of(c->win_st) + "," + ms_of(c->win_et) + "]m" + std::to_string(c->win_mark);
            s += ms_of(c->ts) + ":";
            for (int i = 0; i < c->ncol; i++)
                s += (i ? "," : "") + (v[i].stat != nullptr ? std::to_string(v[i].stat->count) : "-");
        } else {
            s += ms_of(c->ts) + ":";
            for (int i = 0; i < c->ncol; i++) s += (i ? "," : "") + num(v[i]);
        }
        out.push_back(s);
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    return out;
}

/* Every record of an interval cursor: "<ms>/<stat>:state=value,...". */
inline std::vector<std::string> interval_records(sdtscur_t *c)
{
    std::vector<std::string> out;
    int r;
    while ((r = sdts_fetch_cur(c)) == 1) {
        std::vector<sdtscurval_t> v(c->ncol);
        uint64_t ts = 0;
        EXPECT_EQ(sdts_get_cur_aggr(c, &ts, v.data(), c->ncol), 0);
        EXPECT_EQ(ts, c->ts);
        std::string s = ms_of(ts) + "/" + std::to_string(c->stat) + ":";
        for (int i = 0; i < c->ncol; i++) s += (i ? "," : "") + std::to_string(v[i].count) + "=" + num(v[i]);
        out.push_back(s);
    }
    EXPECT_EQ(r, 0) << sd_get_err();
    return out;
}

/* A high-rate (2/s) int32 column beside a middle-rate (1/s) one over three
 * seconds from T0: the table records of the two, as rated_records gives them. */
inline const Recs kHighMiddleTable = {"0:1@2;7@1;",  "500:2@2;-;",    "1000:3@2;8@1;",
                                      "1500:4@2;-;", "2000:5@2;9@1;", "2500:6@2;-;"};

/* Every record of a table cursor over int32 columns with rates:
 * "<ms>:<value>@<rate>;..." with "-;" for a column without a value. */
inline std::vector<std::string> rated_records(sdtscur_t *c)
{
    std::vector<std::string> out;
    while (sdts_fetch_cur(c) == 1) {
        std::vector<sdtscurval_t> v(c->ncol);
        int r = sdts_get_cur_val(c, v.data(), c->ncol);
        EXPECT_EQ(r, 0);
        if (r != 0) break;
        std::string s = ms_of(c->ts) + ":";
        for (auto &x : v) {
            if (x.value == nullptr) {
                s += "-;";
                continue;
            }
            int32_t i;
            memcpy(&i, x.value, 4);
            s += std::to_string(i) + "@" + std::to_string((int)x.rate) + ";";
        }
        out.push_back(s);
    }
    return out;
}

/* Block options that cut the range into many small blocks. */
inline sdtscuropt_t small_blocks(uint64_t span)
{
    sdtscuropt_t o;
    sdts_set_curex_opt(&o, SDTS_OPT_BULK, 0, 0, nullptr, span, 1);
    return o;
}

}  // namespace curtest

#endif /* SDTS_CUR_RECORDS_H */
