/*
 * Test helper: a stored database under a scratch directory, with the
 * engine started and the synchronisation's clock (which decides what is
 * quiet enough to write) set by the test through stored_db::now.
 */
#ifndef SDTS_STORED_DB_H
#define SDTS_STORED_DB_H

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "sd.h"
#include "sdts_db.h"
#include "sdts_sync_int.h"
#include "sdts_test_util.h"

namespace stored_db {

constexpr uint64_t T0 = 1699999980; // 2023-11-14 22:13:00 UTC, a minute boundary
constexpr uint64_t kNs = 1000000000u;

/* The synchronisation's now, seconds. */
inline int64_t now;
inline int64_t clock() { return now; }

class Test : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine_.ok()) << sd_get_err_msg();
        ASSERT_TRUE(dir_.ok());
        keep_ = sdts_sync_clock;
        sdts_sync_clock = clock;
        now = (int64_t)T0 + 1000;
    }
    void TearDown() override
    {
        if (db_ != nullptr) sdts_close_db(db_);
        sdts_sync_clock = keep_;
    }
    sdtsdb_t *open(const std::string &extra = "", const std::string &name = "db")
    {
        db_ = sdts_open_db(("DB_PATH=" + dir_ / name + ";" + extra).c_str());
        return db_;
    }
    /* Closes the database (shutdown synchronisation): its result. */
    int close()
    {
        int r = sdts_close_db(db_);
        db_ = nullptr;
        return r;
    }

    EngineStarted engine_;
    ScratchDir dir_;
    sdtsdb_t *db_ = nullptr;
    int64_t (*keep_)(void) = nullptr;
};

} // namespace stored_db

#endif /* SDTS_STORED_DB_H */
