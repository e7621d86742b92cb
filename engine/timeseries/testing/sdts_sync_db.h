/*
 * Test helper: a database with a synchronisation table but no directory,
 * whose synchronisations hand their parts to a recorder instead of the
 * data-file writer, and measure the lag with a clock the test sets.
 */
#ifndef SDTS_SYNC_DB_H
#define SDTS_SYNC_DB_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "eci_pfmt.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_db_int.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_sync.h"
#include "sdts_sync_int.h"

/* One part handed to the writer. */
struct WrittenPart {
    int kind;
    uint64_t start;
    int group;
    int32_t period;
    std::vector<sdtscent_t> ents;
    std::vector<uint8_t> data;
    std::vector<uint16_t> ids;
};

/* Times of the samples of an entry of a part (H, M plain, L). */
inline std::vector<uint64_t> entry_times(const WrittenPart &p, const sdtscent_t &e)
{
    std::vector<uint64_t> t;
    for (int32_t k = 0; k < e.count; k++) {
        if (e.type == SDTS_CT_H || e.type == SDTS_CT_M) {
            t.push_back(e.start + (uint64_t)floor((double)(e.first - 1 + (uint64_t)k) * (1e9 / e.rate)));
        } else {
            uint64_t v;
            int32_t rec = e.count > 0 ? e.len / e.count : 0;
            memcpy(&v, p.data.data() + e.off + (size_t)k * (size_t)rec, 8);
            t.push_back(v);
        }
    }
    return t;
}

struct SyncDb {
    static std::vector<WrittenPart> parts;
    static int64_t now;
    static int fail_writes; // writes still to refuse
    static int pass_writes; // writes let through before the refusals begin

    sdtsdb_t *db = nullptr;
    int64_t (*keep_clock)(void) = sdts_sync_clock;
    int (*keep_writer)(sdtsdb_t *, int, uint64_t, int, char *) = sdts_sync_writer;

    static int64_t clock() { return now; }
    static int record(sdtsdb_t *db, int kidx, uint64_t start, int group, char *)
    {
        if (pass_writes > 0) {
            pass_writes--;
        } else if (fail_writes > 0) {
            fail_writes--;
            eci_error_set(nullptr, 0, 28, 0, "disk full", nullptr, 0);
            return -1;
        }
        const sdtsdatimg_t &img = db->sync->img;
        WrittenPart p{kidx, start, group, img.fhdr.period, {}, {}, {}};
        EXPECT_EQ(img.fhdr.start, start);
        EXPECT_EQ((int)img.fhdr.kind, kidx);
        EXPECT_EQ(img.phdr.plen, 24 + 56 * img.phdr.n + img.phdr.raw);
        p.ents.assign(img.ents, img.ents + img.phdr.n);
        p.data.assign((uint8_t *)db->wrbuf, (uint8_t *)db->wrbuf + img.phdr.raw);
        p.ids.assign(img.ids, img.ids + img.id_cnt);
        parts.push_back(p);
        return 0;
    }

    explicit SyncDb(const char *par = "")
    {
        parts.clear();
        now = 0;
        fail_writes = 0;
        pass_writes = 0;
        sdts_sync_clock = clock;
        sdts_sync_writer = record;
        db = sdts_open_db_int(nullptr);
        db->sync = sdts_sync_alloc();
        ecipfmt_t *p = eci_pfmt_create(par);
        if (p != nullptr) {
            EXPECT_EQ(sdts_db_apply_par(db, p, 0), 0);
            eci_pfmt_destroy(p);
        }
    }
    ~SyncDb()
    {
        if (db != nullptr) sdts_close_db(db);
        sdts_sync_clock = keep_clock;
        sdts_sync_writer = keep_writer;
    }
    int col(const char *name, const char *par)
    {
        int cid = sdts_create_col(db, name, par);
        EXPECT_GT(cid, 0) << sd_get_err();
        return cid;
    }
    sdtscol_t *get(int cid) { return sdts_get_icol(db, cid); }
    /* Closes the database (shutdown synchronisation): its result. */
    int close()
    {
        int r = sdts_close_db(db);
        db = nullptr;
        return r;
    }
    /* Samples written per (column id, interval start): each entry's count. */
    static int64_t written(int32_t cid, uint64_t start = 0)
    {
        int64_t n = 0;
        for (const auto &p : parts)
            for (const auto &e : p.ents)
                if (e.id == cid && (start == 0 || p.start == start)) n += e.count;
        return n;
    }
};

inline std::vector<WrittenPart> SyncDb::parts;
inline int64_t SyncDb::now;
inline int SyncDb::fail_writes;
inline int SyncDb::pass_writes;

#endif /* SDTS_SYNC_DB_H */
