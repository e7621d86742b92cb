// The system dictionary and the persistence file of a stored database:
// the records creation and column changes leave, dictionary transactions,
// reopening columns, aliases, persistent variables and deletion progress,
// damaged dictionaries refused, and a persistence write that does not
// commit leaving its work pending.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>

#include "drv_test_util.h"
#include "egi.h"
#include "eci_dt.h"
#include "eci_exp.h"
#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_db.h"
#include "sdts_db_int.h"
#include "sdts_test_util.h"

namespace {

// Column text shared by the tests. As an array it ends in a zero byte, which std::string(kL)
// leaves out; the damaged-record cases depend on that.
const char kL[] = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;";

// Text-keyed records of an index of an open workspace: key -> data (texts
// without their terminator; other data as raw bytes).
std::map<std::string, std::string> records(void *wks, const char *idx)
{
    std::map<std::string, std::string> out;
    ecicur_t *c = egi_pre_all_ext((eciwks_t *)wks, idx, 0);
    // A cursor that cannot be opened or run gives one entry "error" holding the code, so a missing
    // index does not look like an empty one.
    if (c == nullptr || egi_exe_cur(c) != 0) {
        if (c != nullptr) egi_cls_cur(c);
        out["error"] = std::to_string(egi_get_err());
        return out;
    }
    char key[300];
    while (egi_mov_cur(c, ECI_CUR_NEXT) == 1) {
        const void *d = nullptr;
        int32_t len = 0;
        // The key is cleared for each record and its last byte is never offered to egi_get_key, so
        // it ends in a zero byte whatever length was written.
        memset(key, 0, sizeof key);
        egi_get_key(c, key, (int32_t)sizeof key - 1);
        egi_get_dat(c, &d, &len);
        // The data is copied before the cursor moves on, so the map holds no pointer into the
        // workspace.
        std::string v((const char *)d, (size_t)len);
        // At most one closing zero byte is dropped, so a text stored with its terminator and one
        // stored without it look the same in the map.
        if (!v.empty() && v.back() == '\0') v.pop_back();
        out[key] = v;
    }
    egi_cls_cur(c);
    return out;
}

// A started engine and a scratch directory holding the database "db".
class SysDict : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine_.ok()) << sd_get_err_msg();
        ASSERT_TRUE(dir_.ok());
    }
    // Closes the database while the engine and the scratch directory still exist; both members are
    // destroyed after TearDown.
    void TearDown() override { close(); }

    std::string path() const { return dir_ / name_; }
    // Closes the current database first, so the fixture holds at most one handle and a second call
    // is a reopen. A refused open leaves db_ null, which close() accepts.
    sdtsdb_t *open(const std::string &extra = "")
    {
        close();
        db_ = sdts_open_db(("DB_PATH=" + path() + ";" + extra).c_str());
        return db_;
    }
    // A failed close is reported without leaving the function, so db_ is reset in either case and
    // the handle is not closed twice.
    void close()
    {
        if (db_ != nullptr) {
            EXPECT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
        }
        db_ = nullptr;
    }
    bool exists(const char *name) const { return dir_.exists(name_ + "/" + name); }
    // Gives the column's parameter text as the open database reports it, or "e:" plus the error
    // code, so a failed call shows up in a comparison of texts.
    std::string par(int32_t cid) const
    {
        char buf[SDTS_DB_TEXT_USED];
        return sdts_get_col_par(db_, cid, buf, sizeof buf) == 0 ? buf : "e:" + std::to_string(last_code());
    }
    // Reads the table through the open database, so it must not be called while db_ is null.
    ecigvartbl_t *gvt() const { return db_->gvt; }

    EngineStarted engine_;
    ScratchDir dir_;
    sdtsdb_t *db_ = nullptr;
    std::string name_ = "db";
};

TEST_F(SysDict, RecordsOfCreationAndColumnChanges)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    auto rec = records(db_->sysdic, "sys_dict");
    // The size is checked before the lookups, because operator[] on the map adds an empty entry
    // for a missing key.
    EXPECT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec["D_PAR"], db_->stored_par);
    EXPECT_EQ(rec["D_PAR_SID"], "1");

    ASSERT_EQ(sdts_create_col(db_, "a", kL), 1) << sd_get_err_msg();
    // The second column carries metadata whose braces enclose semicolons, so the comparison of its
    // record below also covers a value containing the separator.
    ASSERT_EQ(sdts_create_col(db_, "b", (std::string(kL) + "META_unit=bar;META_site={x;y};").c_str()), 2);
    EXPECT_EQ(sdts_get_col_sid(db_, "a"), 1);
    EXPECT_EQ(sdts_get_col_sid(db_, "b"), 2);
    rec = records(db_->sysdic, "sys_dict");
    // The record holds the SID that the next column will get: 1 and 2 are given out, so it reads
    // 3.
    EXPECT_EQ(rec["D_PAR_SID"], "3");
    EXPECT_EQ(rec["C_PAR_0001"], par(1));
    EXPECT_EQ(rec["C_PAR_0002"], par(2));

    // Deactivation rewrites the record; a drop deletes it.
    ASSERT_EQ(sdts_activate_col(db_, "b", 0), 0) << sd_get_err_msg();
    EXPECT_EQ(records(db_->sysdic, "sys_dict")["C_PAR_0002"], par(2));
    EXPECT_NE(par(2).find("COL_ACT=I;"), std::string::npos);
    ASSERT_EQ(sdts_drop_col(db_, "a"), 0) << sd_get_err_msg();
    // Counted and not read with operator[], so an absent record is told apart from an empty one.
    EXPECT_EQ(records(db_->sysdic, "sys_dict").count("C_PAR_0001"), 0u);

    // Taken before the close, so the reopened database can be compared with the text it had while
    // the column was changed.
    std::string b = par(2);
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // Nothing was ever persisted: the reopen makes no persistence file.
    EXPECT_FALSE(exists("persist.db"));
    EXPECT_EQ(sdts_is_exists_cid(db_, 1), 0);
    EXPECT_EQ(par(2), b);
    EXPECT_EQ(sdts_get_col_sid(db_, "b"), 2);
    EXPECT_EQ(db_->next_sid, 3);
    // The next column takes the next SID after the reopen.
    ASSERT_EQ(sdts_create_col(db_, "c", kL), 1);
    // The column number and the SID behave differently: the new column gets number 1 again, which
    // the dropped "a" had, but its SID is the fresh 3.
    EXPECT_EQ(sdts_get_col_sid(db_, "c"), 3);
}

TEST_F(SysDict, ColumnRecordKeysHoldAtLeastFourDigits)
{
    ASSERT_NE(open("COL_SPEC_ID=Y;"), nullptr) << sd_get_err_msg();
    // With COL_SPEC_ID=Y the name argument points to a 32-bit integer instead of text, which is
    // why these variables are passed by a cast address. The integer itself becomes the column
    // number, and 0 is refused.
    const int32_t seven = 7, big = 12345, zero = 0;
    ASSERT_EQ(sdts_create_col(db_, (const char *)&seven, kL), 7) << sd_get_err_msg();
    ASSERT_EQ(sdts_create_col(db_, (const char *)&big, kL), 12345) << sd_get_err_msg();
    EXPECT_EQ(sdts_create_col(db_, (const char *)&zero, kL), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SPECID);
    auto rec = records(db_->sysdic, "sys_dict");
    // The number is padded with zeros to four digits but never cut: 7 gives C_PAR_0007 and 12345
    // gives C_PAR_12345.
    EXPECT_EQ(rec.count("C_PAR_0007"), 1u);
    EXPECT_EQ(rec.count("C_PAR_12345"), 1u);
    EXPECT_EQ(par(7).substr(0, 9), "COL_ID=7;");
    close();
    // The integer keys come back from the decimal COL_ID of the records.
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // This open did not name COL_SPEC_ID, so the lookup by integer works from what the dictionary
    // stored.
    EXPECT_EQ(sdts_get_col(db_, (const char *)&seven), 7);
    EXPECT_EQ(sdts_get_col(db_, (const char *)&big), 12345);
    EXPECT_EQ(sdts_activate_col(db_, (const char *)&seven, 0), 0);
    EXPECT_EQ(sdts_drop_col(db_, (const char *)&big), 0);
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The second reopen shows that the drop and the deactivation reached the dictionary and were
    // not just changes in memory.
    EXPECT_EQ(sdts_get_col(db_, (const char *)&big), -1);
    EXPECT_EQ(par(7).substr(0, 9), "COL_ID=7;");
    EXPECT_NE(par(7).find("COL_ACT=I;"), std::string::npos);
}

TEST_F(SysDict, WithoutStoredSidColumnsGetNone)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The key list ends with a null pointer.
    const void *keys[] = {"D_PAR_SID", nullptr};
    ASSERT_EQ(egi_del_dat((eciwks_t *)db_->sysdic, "sys_dict", keys, nullptr), 0);
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // A next_sid of 0 stands for a dictionary without a SID record. Columns created in that state
    // get SID 0, and creating one does not bring the record back.
    EXPECT_EQ(db_->next_sid, 0);
    ASSERT_EQ(sdts_create_col(db_, "a", kL), 1) << sd_get_err_msg();
    EXPECT_EQ(sdts_get_col_sid(db_, "a"), 0);
    EXPECT_EQ(records(db_->sysdic, "sys_dict").count("D_PAR_SID"), 0u);
}

TEST_F(SysDict, TransactionsKeepOrDropColumnChangesTogether)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    ASSERT_EQ(sdts_begin_sysdic(db_), 0) << sd_get_err_msg();
    ASSERT_EQ(sdts_create_col(db_, "gone", kL), 1);
    // Takes back the dictionary record of "gone", which the next check reads from the file side.
    ASSERT_EQ(sdts_rollback_sysdic(db_), 0) << sd_get_err_msg();
    EXPECT_EQ(records(db_->sysdic, "sys_dict").count("C_PAR_0001"), 0u);

    ASSERT_EQ(sdts_begin_sysdic(db_), 0);
    // The number is 2 and not 1: the rollback undid the record, but in the open database number 1
    // is still taken.
    ASSERT_EQ(sdts_create_col(db_, "kept", kL), 2);
    ASSERT_EQ(sdts_commit_sysdic(db_), 0) << sd_get_err_msg();
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The reopen builds the columns from the dictionary alone, so "kept" is found under its number
    // while "gone" no longer exists.
    EXPECT_EQ(sdts_get_col(db_, "kept"), 2);
    EXPECT_EQ(sdts_get_col(db_, "gone"), -1);
}

TEST_F(SysDict, InMemoryDatabaseHasNoDictionary)
{
    // A null parameter text opens a database in memory. It is held in a local variable, not in
    // db_, so the test has to close it itself.
    sdtsdb_t *mem = sdts_open_db(nullptr);
    ASSERT_NE(mem, nullptr);
    // The calls share one signature and can sit in a table. The transaction calls treat a database
    // without a dictionary as a wrong handle, while the lock calls report SDTS_E_NODICT.
    struct Case {
        const char *what;
        int (*call)(sdtsdb_t *);
        int code;
    } const cases[] = {
        {"begin", sdts_begin_sysdic, SDTS_E_HANDLE},
        {"commit", sdts_commit_sysdic, SDTS_E_HANDLE},
        {"rollback", sdts_rollback_sysdic, SDTS_E_HANDLE},
        {"lock", sdts_sys_lock_db, SDTS_E_NODICT},
        {"unlock", sdts_sys_unlock_db, SDTS_E_NODICT},
        {"read lock", sdts_sys_lock_read, SDTS_E_NODICT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(mem), -1);
        EXPECT_EQ(last_code(), c.code);
        EXPECT_EQ(c.call(nullptr), -1);
    }
    // Nothing to persist without a bound variable table or a file.
    EXPECT_EQ(sdts_pers_sync_db(mem), 0);
    EXPECT_EQ(sdts_close_db(mem), 0);
}

TEST_F(SysDict, DictionaryWithoutItsIndexIsRefused)
{
    // The directory is made by hand because no open has created it. The workspace put into it is
    // valid but has no index, and its name and suffix make it the system.dic that open looks for.
    ASSERT_TRUE(dir_.mkdir("db"));
    std::string cre = "path='" + path() + "';name=system;FILE_SFX_DAT=.dic;";
    ASSERT_EQ(egi_cre_wks(cre.c_str()), 0) << egi_get_err();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(last_code(), 182234);
    // Refusing the dictionary must not delete it.
    EXPECT_TRUE(exists("system.dic"));
}

TEST_F(SysDict, DamagedRecordsAreRefused)
{
    // Each case spoils one thing. The bad column numbers come with a properly terminated text, so
    // the key alone is at fault; 99999999999 is beyond 4294967295, the largest 32-bit value.
    struct Case {
        const char *what;
        const char *key;
        std::string data; // stored as given, without an added terminator
    } const cases[] = {
        {"column text without its terminator", "C_PAR_0001", std::string(kL)},
        {"column number not decimal", "C_PAR_00x1", std::string(kL) + '\0'},
        {"column number 0", "C_PAR_0000", std::string(kL) + '\0'},
        {"column number beyond 32 bits", "C_PAR_99999999999", std::string(kL) + '\0'},
        {"SID without its terminator", "D_PAR_SID", std::string("7")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a database directory of its own, so damage from one cannot be the reason
        // another is refused.
        name_ = "db" + std::to_string(n++);
        ASSERT_NE(open(), nullptr) << sd_get_err_msg();
        const void *keys[] = {c.key, nullptr};
        // The result is not checked, because a fresh database has the D_PAR_SID record but no
        // column records to delete.
        egi_del_dat((eciwks_t *)db_->sysdic, "sys_dict", keys, nullptr);
        // The exact size is passed, so the record ends in a zero byte only where the case put one.
        ASSERT_EQ(egi_ins_dat((eciwks_t *)db_->sysdic, "sys_dict", keys, c.data.data(), (int32_t)c.data.size()), 0);
        close();
        EXPECT_EQ(open(), nullptr);
        EXPECT_EQ(last_code(), 182234);
        // The refused open left nothing open behind: the files can go.
        EXPECT_EQ(sdts_drop_db(("DB_PATH=" + path() + ";").c_str()), 0) << sd_get_err_msg();
    }
}

TEST_F(SysDict, AliasesAndVariablesSurviveReopen)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The variable table is bound to the database that is open, which is how the sync below finds
    // what to write.
    ASSERT_EQ(gvt()->db, db_);
    ASSERT_EQ(sdts_create_col(db_, "temp", kL), 1);
    // Nothing changed: no file is made.
    EXPECT_EQ(sdts_pers_sync_db(db_), 0);
    EXPECT_FALSE(exists("persist.db"));

    int64_t v = 42;
    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR0", ECI_EXP_T_INT, &v, 8), 0);
    // The length 3 counts the terminator of "on".
    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR1", ECI_EXP_T_TEXT, "on", 3), 0);
    ASSERT_EQ(eci_exp_alias_set_int(gvt(), "t", "temp", 1, 1), 0);
    ASSERT_EQ(eci_exp_alias_set_int(gvt(), "u", "temp2", 1, 1), 0);
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();
    EXPECT_TRUE(exists("persist.db"));
    // The index is keyed by the alias and holds the column name. An alias may name a column that
    // does not exist: temp2 was never created.
    auto al = records(db_->pers, "alias_col");
    EXPECT_EQ(al["t"], "temp");
    EXPECT_EQ(al["u"], "temp2");
    EXPECT_EQ(records(db_->pers, "gvar_per").size(), 2u);

    // A variable set back to null and a removed alias leave the file.
    ecival_t null{};
    null.type = ECI_EXP_T_NULL;
    // Copying a null value is how the variable is emptied while its change is still noted for the
    // next write.
    ASSERT_EQ(eci_exp_gvar_copy_int(eci_exp_gvar_get_int(gvt(), "PVAR1"), &null, gvt()), 0);
    ASSERT_EQ(eci_exp_alias_unset_int(gvt(), "u", 1), 0);
    // Setting an existing alias again must replace the data under the same key, so one record for
    // t remains with temp3.
    ASSERT_EQ(eci_exp_alias_set_int(gvt(), "t", "temp3", 1, 1), 0);
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();
    auto gv = records(db_->pers, "gvar_per");
    EXPECT_EQ(gv.size(), 1u);
    EXPECT_EQ(gv.count("PVAR0"), 1u);
    al = records(db_->pers, "alias_col");
    EXPECT_EQ(al.size(), 1u);
    EXPECT_EQ(al["t"], "temp3");
    close();

    // The table outlives the database: empty it so that the values seen
    // next come from the file.
    ecigvartbl_t *t = eci_exp_gvar_desc();
    // PVAR1 and u need no clearing here, as they were already emptied before the last write.
    ASSERT_EQ(eci_exp_gvar_clear_int(t, "PVAR0"), 0);
    ASSERT_EQ(eci_exp_alias_unset_int(t, "t", 0), 0);
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    ASSERT_EQ(gvt(), t);
    int type = 0;
    int64_t got = 0;
    int32_t len = 0;
    ASSERT_EQ(eci_exp_gvar_get_value_int(t, "PVAR0", &type, &got, 8, &len), 0);
    EXPECT_EQ(type, ECI_EXP_T_INT);
    EXPECT_EQ(got, 42);
    // For a null value the type is what counts; got is not looked at, since it may still hold the
    // 42 read before.
    ASSERT_EQ(eci_exp_gvar_get_value_int(t, "PVAR1", &type, &got, 8, &len), 0);
    EXPECT_EQ(type, ECI_EXP_T_NULL);
    const char *col = eci_exp_alias_search_name_int(t, "t");
    EXPECT_STREQ(col != nullptr ? col : "", "temp3");
    EXPECT_EQ(eci_exp_alias_search_name_int(t, "u"), nullptr);
    // Loaded entries are not written again.
    EXPECT_EQ(sdts_pers_sync_db(db_), 0);
}

TEST_F(SysDict, ProgressOfDeletionIsStoredAndRestored)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The progress is set by hand instead of running a deletion; the pending mark is what asks the
    // sync to write it.
    db_->sync->prog[1] = db_->sync->prog_saved[1] = 1700000000;
    db_->sync->prog_pending[1] = 1;
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();
    EXPECT_EQ(db_->sync->prog_pending[1], 0);
    auto sysi = records(db_->pers, "sysi");
    // All three progress values have a record, although just the one at index 1 was pending.
    EXPECT_EQ(sysi.size(), 3u);
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The untouched neighbours are checked too, so a value restored at the wrong index would show.
    EXPECT_EQ(db_->sync->prog[0], 0);
    EXPECT_EQ(db_->sync->prog[1], 1700000000);
    EXPECT_EQ(db_->sync->prog[2], 0);
}

// The flags an alias entry of the table has now.
uint32_t alias_flags(ecigvartbl_t *t, const char *alias)
{
    // Entries marked as removed are passed over, so an old entry with the same name cannot be
    // taken for the live one; 0 means none was found.
    for (int32_t i = 0; i < t->acount; i++)
        if (strcmp(t->aliases[i].alias, alias) == 0 && (t->aliases[i].flags & ECI_EXP_AL_REMOVED) == 0)
            return t->aliases[i].flags;
    return 0;
}

TEST_F(SysDict, WorkRolledBackStaysPending)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int64_t one = 1, two = 2;
    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR0", ECI_EXP_T_INT, &one, 8), 0);
    // This first write creates the persistence file and its indexes, so that one can be deleted
    // below. It also stores the value 1, which the later 2 has to replace.
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();

    // The alias index is gone, so the write fails after the variable was
    // written in the same transaction.
    ASSERT_EQ(egi_del_idx((eciwks_t *)db_->pers, "alias_col"), 0);
    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR0", ECI_EXP_T_INT, &two, 8), 0);
    ASSERT_EQ(eci_exp_alias_set_int(gvt(), "a", "col", 1, 1), 0);
    // The flags are kept as a whole, so the check after the failed write notices any bit that
    // changed.
    uint32_t pending = alias_flags(gvt(), "a");
    db_->sync->prog_saved[0] = 1600000000;
    db_->sync->prog_pending[0] = 1;
    EXPECT_EQ(sdts_pers_sync_db(db_), -1);

    ecivar_t *var = eci_exp_gvar_get_int(gvt(), "PVAR0");
    // The variable was already written when the alias failed, so its mark would be lost if it were
    // cleared before the commit. It has to stay, or the value 2 would never be written again.
    EXPECT_NE(var->vflags & ECI_EXP_VF_CHANGED, 0);
    EXPECT_EQ(alias_flags(gvt(), "a"), pending);
    EXPECT_EQ(db_->sync->prog_pending[0], 1);
    EXPECT_EQ(db_->sync->prog_saved[0], 1600000000);

    // With the index back the next write carries everything that was
    // pending.
    egiidxdef_t d;
    // Fields that are not set below stay zero.
    memset(&d, 0, sizeof d);
    d.type = EGI_IDX_MT;
    d.keytype = ECIDT_VARCHAR;
    d.keysize = 259;
    ASSERT_EQ(egi_cre_idx((eciwks_t *)db_->pers, "alias_col", &d), 0);
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();
    // The pointer taken before the second write is still good, because the database and its table
    // stayed open.
    EXPECT_EQ(var->vflags & ECI_EXP_VF_CHANGED, 0);
    EXPECT_EQ(db_->sync->prog_pending[0], 0);
    EXPECT_EQ(records(db_->pers, "alias_col")["a"], "col");
    close();
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // The test set prog_saved and not prog, so this shows that the saved value is the one written
    // and that a reopen loads it as progress.
    EXPECT_EQ(db_->sync->prog[0], 1600000000);
    int type = 0;
    int64_t got = 0;
    int32_t len = 0;
    ASSERT_EQ(eci_exp_gvar_get_value_int(gvt(), "PVAR0", &type, &got, 8, &len), 0);
    // The value 2 comes from the repeated write; 1 would mean that the change was lost with the
    // rollback.
    EXPECT_EQ(got, 2);
}

// Flushes of the file driver fail while switched on: writes succeed up to
// the commit, which cannot make them durable.
bool g_disk_fails = false;

TEST_F(SysDict, CommitOnAFailingDiskStaysPending)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int64_t one = 1, two = 2;
    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR0", ECI_EXP_T_INT, &one, 8), 0);
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();

    ASSERT_EQ(eci_exp_gvar_set_value_int(gvt(), "PVAR0", ECI_EXP_T_INT, &two, 8), 0);
    ASSERT_EQ(eci_exp_alias_set_int(gvt(), "a", "col", 1, 1), 0);
    uint32_t pending = alias_flags(gvt(), "a");
    db_->sync->prog_saved[0] = 1600000000;
    db_->sync->prog_pending[0] = 1;
    {
        // The callback replaces the two flush entries of the driver. The lambdas capture nothing,
        // so they can serve as plain function pointers, and that is why the switch is a global.
        // While it is off they pass on to the real file driver.
        BrokenDriver broken([](eciiodrv_t &d) {
            d.sync = [](int64_t fd) { return g_disk_fails ? -1 : eci_g_iodrv_fio.sync(fd); };
            d.fdatasync = [](int64_t fd) { return g_disk_fails ? -1 : eci_g_iodrv_fio.fdatasync(fd); };
        });
        // Switched on after the driver is in place and off right after the sync, so no other flush
        // is made to fail.
        g_disk_fails = true;
        EXPECT_EQ(sdts_pers_sync_db(db_), -1);
        g_disk_fails = false;
    }
    ecivar_t *var = eci_exp_gvar_get_int(gvt(), "PVAR0");
    // The commit failed after every write had succeeded, so marks cleared at the time of writing
    // would be wrong here. They must still be set.
    EXPECT_NE(var->vflags & ECI_EXP_VF_CHANGED, 0);
    EXPECT_EQ(alias_flags(gvt(), "a"), pending);
    EXPECT_EQ(db_->sync->prog_pending[0], 1);

    // The failed storage recovers only by a close and open; the table's
    // marks outlive the database, so the reopened one writes them.
    sdts_close_db(db_);
    // The fixture's close() is not used, since it expects success, which a failed storage need not
    // give. The pointer must be reset by hand, or open() would close the same handle again.
    db_ = nullptr;
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    // This write has work to do because the marks of the variable and the alias live in the table,
    // not in the database that was closed.
    ASSERT_EQ(sdts_pers_sync_db(db_), 0) << sd_get_err_msg();
    EXPECT_EQ(var->vflags & ECI_EXP_VF_CHANGED, 0);
    EXPECT_EQ(records(db_->pers, "alias_col")["a"], "col");
    auto gv = records(db_->pers, "gvar_per");
    ASSERT_EQ(gv.count("PVAR0"), 1u);
}

} // namespace
