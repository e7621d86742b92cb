// Aliases of columns set and removed through SQL statements whose names are always quoted,
// kept across a reopen when the database flag is set, and the maintenance deletions.
#include <gtest/gtest.h>
#include <eci_exp.h>
#include <sd.h>
#include <sdts_sql.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../core/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;

TEST(AliasStatements, NamesAreQuotedAsOneName) {
    struct Case {
        std::string column, alias;
        bool database;
        std::string set, unset;
    } cases[] = {
        {"a/1/x:double", "inst:out", false, "ALIAS \"a/1/x:double\" AS \"inst:out\";",
         "UNALIAS \"inst:out\";"},
        {"c", "x", true, "ALIAS \"c\" AS \"x\" INTO CVDB;", "UNALIAS \"x\" FROM CVDB;"},
        {"c", "a\"; SET $GVAR1 TO 1; --", false,
         "ALIAS \"c\" AS \"a\"\"; SET $GVAR1 TO 1; --\";", "UNALIAS \"a\"\"; SET $GVAR1 TO 1; --\";"},
        {"c\\", "x\\\"", false, "ALIAS \"c\\\\\" AS \"x\\\\\"\"\";", "UNALIAS \"x\\\\\"\"\";"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeAliasStatement(c.column, c.alias, c.database), c.set) << c.alias;
        EXPECT_EQ(makeUnaliasStatement(c.alias, c.database), c.unset) << c.alias;
    }
    try {
        makeUnaliasStatement(std::string("a\0b", 3), false);
        ADD_FAILURE() << "a name with a zero byte was accepted";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_FAILED_CREATE_COLUMN_ALIAS);
    }
}

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void reopen() {
        db_.reset();
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 0, 0, 0);
    }
    // Alias rows of SHOW ALIAS as "column|alias", header skipped.
    std::vector<std::string> aliases() {
        std::vector<std::string> out;
        sdtssqlshow_t* r = sdts_exec_sql_show(db_->engineHandle(), "SHOW ALIAS ORDER BY alias_name");
        EXPECT_NE(r, nullptr) << sd_get_err();
        for (int32_t i = 1; r != nullptr && i < r->nrow; ++i) {
            std::string row = r->rows[i];
            row[row.find(SDTS_SQL_SHOW_SEP)] = '|';
            out.push_back(row);
        }
        sdts_free_sql_show(r);
        return out;
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

TEST_F(Maintenance, AliasesFromOutsideComeBackUnchanged) {
    Column a = db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{});
    const std::string odd = "inst \"A\"\\;UNALIAS x:out";
    db_->setColumnAlias(odd, a, false);
    db_->setColumnAlias("plain", a, false);  // a column has one alias: the first goes
    EXPECT_EQ(aliases(), (std::vector<std::string>{a.name() + "|plain"}));
    db_->setColumnAlias(odd, a, false);
    EXPECT_EQ(aliases(), (std::vector<std::string>{a.name() + "|" + odd}));
    db_->unsetColumnAlias(odd, false);
    EXPECT_TRUE(aliases().empty());
    db_->unsetColumnAlias("never set", false);  // not an error
    EXPECT_THROW(db_->setColumnAlias(std::string("x\0y", 3), a, false), QuorDbException);
}

TEST_F(Maintenance, DatabaseAliasesSurviveAReopen) {
    const std::string name = db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{}).name();
    db_->setColumnAlias("kept", db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{}), true);
    db_->setColumnAlias("gone", db_->createColumn("b", DataType::Int32, 0, ColumnOptions{}), false);
    // The variable table outlives the database, as a process would not: forget what it holds
    // while the database is closed, so that what is seen next was read back from the database.
    auto restart = [&] {
        db_.reset();
        ecigvartbl_t* t = eci_exp_gvar_desc();
        ASSERT_EQ(eci_exp_alias_unset_int(t, "kept", 0), 0);
        ASSERT_EQ(eci_exp_alias_unset_int(t, "gone", 0), 0);
        reopen();
    };
    restart();
    EXPECT_EQ(aliases(), (std::vector<std::string>{name + "|kept"}));
    db_->unsetColumnAlias("kept", true);
    restart();
    EXPECT_TRUE(aliases().empty());
}

TEST_F(Maintenance, NewestValuesOfSeveralColumns) {
    EXPECT_TRUE(db_->getColumnLastValue({}).values.empty());
    Column a = db_->createColumn("a", DataType::Int32, 0, ColumnOptions{});
    Column b = db_->createColumn("b", DataType::Double, 0, ColumnOptions{});
    Column s = db_->createColumn("s", DataType::String, 0, ColumnOptions{});
    int32_t v1 = 7, v2 = 9;
    a.insertSingleValue(&v1, time::QuorTime(1000));
    a.insertSingleValue(&v2, time::QuorTime(2000));
    s.insertSingleValue("hello", time::QuorTime(3000));
    ColumnLastValues last = db_->getColumnLastValue({a, b, s});
    ASSERT_EQ(last.values.size(), 3u);
    EXPECT_EQ(last.values[0].time.nanoseconds(), 2000);
    ASSERT_EQ(last.values[0].size, 4u);
    int32_t got = 0;
    std::memcpy(&got, last.values[0].data, 4);
    EXPECT_EQ(got, 9);
    // The column without a value has an empty entry, and the next value follows the first.
    EXPECT_EQ(last.values[1].time.nanoseconds(), 0);
    EXPECT_EQ(last.values[1].data, nullptr);
    EXPECT_EQ(last.values[1].size, 0u);
    EXPECT_EQ(last.values[2].data, static_cast<const uint8_t*>(last.values[0].data) + 4);
    EXPECT_EQ(std::string(static_cast<const char*>(last.values[2].data)), "hello");
    EXPECT_EQ(last.values[2].time.nanoseconds(), 3000);
}

TEST_F(Maintenance, SynchronisationToStorage) {
    // Columns that are not written to storage leave nothing to write.
    Column a = db_->createColumn("a", DataType::Int32, 0, ColumnOptions{});
    int32_t v = 1;
    a.insertSingleValue(&v, time::QuorTime(1000));
    EXPECT_NO_THROW(db_->syncColumnDataToStorage());
}

TEST_F(Maintenance, DeletionsWithNothingToDelete) {
    db_->setKeepTimes(3600, 0, 0, 0);
    EXPECT_NO_THROW(db_->deleteOldColumnDataFromStorage());
    EXPECT_TRUE(db_->deleteOldFileTypeColumnData().empty());
}

}  // namespace
}  // namespace quor::core::db
