/*
 * Test helper: an in-memory time-series database open for one test, and
 * the columns made in it by name and parameter string.
 */
#ifndef SDTS_MEM_DB_H
#define SDTS_MEM_DB_H

#include <gtest/gtest.h>

#include "sd.h"
#include "sdts_col.h"
#include "sdts_col_int.h"

struct MemDb {
    sdtsdb_t *db = sdts_open_db(nullptr);
    ~MemDb() { EXPECT_EQ(sdts_close_db(db), 0); }
    sdtscol_t *col(const char *name, const char *par)
    {
        int cid = sdts_create_col(db, name, par);
        EXPECT_GT(cid, 0) << sd_get_err();
        return cid > 0 ? sdts_get_icol(db, cid) : nullptr;
    }
};

#endif /* SDTS_MEM_DB_H */
