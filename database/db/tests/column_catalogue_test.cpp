/*
 * Checks how a request for a column turns into an engine column name and parameter string, and how
 * the catalogue kept by Corvanta stays in step with the engine's own columns. The plain tests call
 * the definition helpers directly, in the order normaliseOptions, computeSaveCount, makeColumnName
 * and makeColumnParameters, since each step uses the result of the one before. The fixture tests
 * send the same options through createColumn on a database in a temporary directory and compare
 * handles, listings and the engine's column info. The keep time of 3600 seconds set by the fixture
 * explains the ring size of 36000 that recurs in the expected values.
 */
#include <gtest/gtest.h>
#include <thread>
#include <sd.h>
#include <sdts_col.h>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;

// Leaves columnType and samplingRate at their defaults, so callers get a Low column without a
// declared rate; normaliseOptions later fills in 10 for the ring size.
ColumnOptions low(StorageGroup group = StorageGroup::None) {
    ColumnOptions o;
    o.storageGroup = group;
    return o;
}

// The rate is passed through unchecked, so tests can also build refused requests such as middle(0)
// or middle(1e6).
ColumnOptions middle(double rate, int32_t compressionUnit = 0) {
    ColumnOptions o;
    o.columnType = ColumnType::Middle;
    o.samplingRate = rate;
    o.compressionUnit = compressionUnit;
    return o;
}

// The name encodes the definition, so two requests share an engine column only when these parts
// agree. After the key come input type, stored type, array size, L with the index flag or M with
// the rate, save count, storage group letter, 512, data size and compression unit. For example,
// middle(2.5, 64) kept for 100 seconds gives M2.50000, then 250 samples, and ends in 64.
TEST(ColumnDefinition, NameAndParameters) {
    ColumnOptions binary16 = low();
    binary16.dataSize = 16;
    ColumnOptions indexedLong = low(StorageGroup::Long);
    indexedLong.useIndex = true;
    ColumnOptions converted = low();
    converted.conversion = ColumnValueConversion{DataType::Float, "x*2"};
    // A keepSeconds of 0 shows where name and parameters part: the name carries the computed count
    // 0, while the engine is asked for a ring of 10. Storage group None gives WR_DATA=No and no
    // SAVE_GROUP, whereas Short and Long give WR_DATA=Yes with groups 0 and 2.
    struct Case {
        DataType type;
        uint16_t arraySize;
        ColumnOptions options;
        int64_t keepSeconds;
        const char* name;
        const char* parameters;
    } cases[] = {
        {DataType::Double, 0, low(), 3600, "a/1/x:double-double-0-Ln-36000-N-512-0-0",
         "COL_TYPE=L;SAVE_COUNT=36000;DATA_TYPE_IN=double;DATA_TYPE_DB=double;"
         "META_QUORDATATYPE=double;WR_DATA=No"},
        {DataType::Double, 0, low(), 0, "a/1/x:double-double-0-Ln-0-N-512-0-0",
         "COL_TYPE=L;SAVE_COUNT=10;DATA_TYPE_IN=double;DATA_TYPE_DB=double;"
         "META_QUORDATATYPE=double;WR_DATA=No"},
        {DataType::Int32, 0, middle(2.5, 64), 100, "a/1/x:int32-int32-0-M2.50000-250-N-512-0-64",
         "COL_TYPE=M;SMPL_RATE=2.5;MM_COUNT=100;COMP_UNIT=64;SAVE_COUNT=250;DATA_TYPE_IN=int32;"
         "DATA_TYPE_DB=int32;META_QUORDATATYPE=int32;WR_DATA=No"},
        {DataType::String, 0, low(StorageGroup::Short), 10,
         "a/1/x:string-string-0-Ln-100-S-512-0-0",
         "COL_TYPE=L;LV_MAX=512;USE_IDX=No;SAVE_COUNT=100;DATA_TYPE_IN=string;"
         "DATA_TYPE_DB=string;META_QUORDATATYPE=string;WR_DATA=Yes;SAVE_GROUP=0"},
        {DataType::Binary, 0, binary16, 10, "a/1/x:binary-binary-0-Ln-100-N-512-16-0",
         "COL_TYPE=L;SAVE_COUNT=100;DATA_TYPE_IN=binary;DATA_TYPE_DB=binary;"
         "META_QUORDATATYPE=binary;WR_DATA=No;DATA_SIZE=16"},
        {DataType::Int16, 4, indexedLong, 10, "a/1/x:int16-int16-4-Ly-100-L-512-0-0",
         "COL_TYPE=L;USE_IDX=Yes;SAVE_COUNT=100;DATA_TYPE_IN=int16[4];DATA_TYPE_DB=int16[4];"
         "META_QUORDATATYPE=int16;WR_DATA=Yes;SAVE_GROUP=2"},
        {DataType::Double, 0, converted, 10, "a/1/x:double-float-0-Ln-100-N-512-0-0",
         "COL_TYPE=L;SAVE_COUNT=100;DATA_TYPE_IN=double;DATA_TYPE_DB=float;"
         "META_QUORDATATYPE=double;WR_DATA=No"},
    };
    for (const Case& c : cases) {
        // Normalising has to come first because low() declares no rate. It supplies the 10 that
        // turns 3600 seconds into 36000 samples, and it settles the stored type that both strings
        // print.
        ColumnOptions o = normaliseOptions(c.type, c.arraySize, c.options);
        int32_t saveCount = computeSaveCount(c.keepSeconds, o.samplingRate);
        EXPECT_EQ(makeColumnName("a/1/x", c.type, c.arraySize, o, saveCount), c.name);
        EXPECT_EQ(makeColumnParameters(c.type, c.arraySize, o, saveCount), c.parameters) << c.name;
    }
}

// Options that don't suit a type are dropped silently here rather than refused, so a caller can't
// tell from an exception that its condition is not in force.
TEST(ColumnDefinition, ConversionAndConditionOnlyForNumericScalars) {
    ColumnOptions o = low();
    o.conversion = ColumnValueConversion{DataType::Float, "x"};
    o.condition = "x > 0";
    EXPECT_TRUE(normaliseOptions(DataType::Int32, 0, o).condition);
    // The two cases fail the rule in different ways: Int32 with size 4 is numeric but an array,
    // and String with size 0 is a scalar but not numeric.
    for (auto [type, size] : {std::pair{DataType::Int32, 4}, {DataType::String, 0}}) {
        ColumnOptions n = normaliseOptions(type, static_cast<uint16_t>(size), o);
        EXPECT_FALSE(n.conversion);
        EXPECT_FALSE(n.condition);
    }
}

// A keep time times a rate beyond 32 bits used to wrap into a tiny or negative ring size.
TEST(ColumnDefinition, SaveCountBeyond32BitsIsRefused) {
    EXPECT_EQ(computeSaveCount(3600, 10), 36000);
    EXPECT_EQ(computeSaveCount(3600, 0.5), 1800);
    // Both products exceed the int32_t maximum of 2147483647. 3600 x 1e6 is 3600000000, which
    // would wrap to a negative number, and 2^40 x 10 has 32 zero low bits, which would leave a
    // count of 0.
    for (auto [seconds, rate] : {std::pair<int64_t, double>{3600, 1e6}, {int64_t{1} << 40, 10}}) {
        try {
            computeSaveCount(seconds, rate);
            FAIL() << seconds << " x " << rate;
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS);
            // Stops the test before the element access below if the argument list has another
            // length.
            ASSERT_EQ(e.getArgs().size(), 2u);
            EXPECT_EQ(e.getArgs()[0], "samplingRate");
        }
    }
}

// Gives each test its own directory, engine and open database. Tests talk to the catalogue through
// db_ and look past it into the engine with info() and inEngine(), so a disagreement between the
// two shows up.
class ColumnCatalogue : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    // Serves as the first opening and as a restart on the same directory. The old instance is
    // released before the new one opens, and the keep times are set again because they are given
    // to the instance, not taken from the path. The first value governs columns without a storage
    // group: 3600 seconds at the default rate of 10 make 36000 samples.
    void reopen() {
        db_.reset();
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 100000, 100000, 100000);
    }
    // A failed lookup is recorded but doesn't stop the test; the caller then compares against a
    // zeroed structure, so its own checks may fail as well.
    sdtscolinfo_t info(const Column& c) {
        sdtscolinfo_t out{};
        EXPECT_EQ(sdts_get_col_simp_info(db_->engineHandle(), c.columnId(), &out), 0)
            << sd_get_err();
        return out;
    }
    // Takes the full engine name, not the key. It bypasses the catalogue, which is what lets a
    // test see that a removed column is gone although its entry is still listed.
    bool inEngine(const std::string& name) {
        int32_t cid = 0;
        return sdts_is_exists_col(db_->engineHandle(), name.c_str(), &cid) == 1;
    }

    // Declaration order matters, since members are destroyed in reverse: db_ lets go of the
    // database first, then engine_ goes, and the directory is deleted last, when nothing held by
    // the fixture uses it.
    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

// The arguments of the exception are compared as well as its id, because several cases share one
// id and differ only in which option they blame. Numbers appear with six decimals, so a rate of 0
// is reported as 0.000000.
TEST_F(ColumnCatalogue, RefusedRequests) {
    ColumnOptions hight = low();
    hight.columnType = ColumnType::Hight;
    struct Case {
        DataType type;
        ColumnOptions options;
        ErrorId id;
        std::vector<std::string> args;
    } cases[] = {
        {DataType::None, low(), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, {"type", "None"}},
        {DataType::Int32, hight, ErrorId::DB_UNSUPPORTED_COLUMN_TYPE, {"ColumnType", "Hight"}},
        {DataType::Json, low(), ErrorId::DB_UNSUPPORTED_COLUMN_TYPE, {"DataType", "json"}},
        {DataType::Int32, middle(0), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS,
         {"samplingRate", "0.000000"}},
        {DataType::String, middle(1), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS,
         {"ColumnType::Middle", "string"}},
        {DataType::Int32, middle(1e6), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS,
         {"samplingRate", "1000000.000000"}},
    };
    // The last case has a valid rate by itself and fails on the ring size: 3600 seconds x 1e6 is
    // beyond 32 bits.
    for (const Case& c : cases) {
        try {
            db_->createColumn("r", c.type, 0, c.options);
            ADD_FAILURE() << c.args[0];
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), c.id) << c.args[0];
            EXPECT_EQ(e.getArgs(), c.args);
        }
    }
    // A refused request must not leave a half-made entry that a later creation would find and
    // reuse.
    EXPECT_TRUE(db_->listColumns("").empty());
}

// The definition is valid, so the request gets as far as the engine, which rejects the
// 300-character key as too long. The error has to arrive as QuorDbException because only that type
// carries the engine's number; another exception type would escape the handler and fail the test.
TEST_F(ColumnCatalogue, EngineRefusalOfCreationIsDbException) {
    try {
        db_->createColumn(std::string(300, 'n'), DataType::Int32, 0, low());
        FAIL() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_FAILED_CREATE_COLUMN);
        EXPECT_EQ(e.getDbErrno(), SDTS_E_LONGNAME);
    }
    EXPECT_TRUE(db_->listColumns("").empty());
}

TEST_F(ColumnCatalogue, CreateReuseListDeactivateRemove) {
    Column a = db_->createColumn("a/1/x", DataType::Double, 0, low());
    Column again = db_->createColumn("a/1/x", DataType::Double, 0, low());
    EXPECT_EQ(a, again);
    EXPECT_EQ(a.name(), "a/1/x:double-double-0-Ln-36000-N-512-0-0");
    EXPECT_EQ(info(a).scnt, 36000);

    // The storage group is part of the name, so the same key and type with another group is a
    // second column beside the first, not a change to it.
    Column stored = db_->createColumn("a/1/x", DataType::Double, 0, low(StorageGroup::Short));
    EXPECT_NE(stored.columnId(), a.columnId());
    Column other = db_->createColumn("a/10/x", DataType::Int32, 0, middle(2.5));

    // The trailing slash keeps a/10/x out: listing works on the start of the name, and a/1 alone
    // would match both.
    std::vector<Column> listed = db_->listColumns("a/1/");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], a);
    EXPECT_EQ(listed[1], stored);
    EXPECT_EQ(db_->listColumns("").size(), 3u);
    EXPECT_EQ(db_->listColumns("a/10/").at(0), other);

    EXPECT_TRUE(a.setActivity(false));
    EXPECT_EQ(info(a).act, 0);
    db_->createColumn("a/1/x", DataType::Double, 0, low());  // creating reactivates
    EXPECT_EQ(info(a).act, 1);

    // Removal takes the full engine name and answers 0 on success.
    EXPECT_EQ(db_->removeColumn(other.name()), 0);
    EXPECT_FALSE(inEngine(other.name()));
    EXPECT_EQ(db_->listColumns("").size(), 3u);  // the catalogue keeps its entries
}

// The rate a writer declared stays readable on the column: its options hold the default 10 for
// a Low column that declared none, which is no rate of its data. A later creation of the same
// engine column (10 and none give one ring at this keep time) says what is declared now.
TEST_F(ColumnCatalogue, DeclaredRateIsKeptApartFromTheDefault) {
    // The rate is not part of a Low column's name except through the save count, so it has to be
    // kept separately. The negative case shows that a rate below zero counts as none declared and
    // reads back as 0.
    ColumnOptions declared = low(StorageGroup::Short);
    declared.samplingRate = 1000;
    ColumnOptions ten = low();
    ten.samplingRate = 10;
    ColumnOptions negative = low();
    negative.samplingRate = -5;
    struct Case {
        const char* name;
        ColumnOptions options;
        double rate;
    } const cases[] = {
        {"none", low(), 0},
        {"declared", declared, 1000},
        {"middle", middle(2.5), 2.5},
        {"negative", negative, 0},
    };
    for (const Case& c : cases) {
        Column column = db_->createColumn(c.name, DataType::Double, 0, c.options);
        EXPECT_EQ(column.info().declaredRate.load(), c.rate) << c.name;
    }
    // 3600 x 10 is 36000 for both requests, so this finds the column made by low() above and
    // changes its declared rate from 0 to 10.
    Column declaredTen = db_->createColumn("none", DataType::Double, 0, ten);
    EXPECT_EQ(declaredTen.info().declaredRate.load(), 10);
    // The latest declaration wins even when it declares nothing: the handle obtained earlier sees
    // the rate fall back to 0, since both handles share one info object.
    EXPECT_EQ(db_->createColumn("none", DataType::Double, 0, low()), declaredTen);
    EXPECT_EQ(declaredTen.info().declaredRate.load(), 0);
}

// Stored columns must be recognised by their definition after a restart. If one were recreated
// instead, it would come back under another id and the check against ids would fail.
TEST_F(ColumnCatalogue, StoredColumnsAreReusedAfterReopen) {
    struct Def {
        DataType type;
        uint16_t arraySize;
        ColumnOptions options;
    } defs[] = {
        {DataType::Double, 0, low(StorageGroup::Short)},
        {DataType::Int32, 1, low(StorageGroup::Middle)},
        {DataType::Int32, 4, low(StorageGroup::Long)},
        {DataType::Float, 0, middle(2.5, 16)},
        {DataType::String, 0, low()},
    };
    std::vector<int32_t> ids;
    {
        // Groups the five creations in one transaction, committed and out of scope before reopen()
        // releases the database.
        auto tx = db_->openSysdicTransaction();
        for (const Def& d : defs) ids.push_back(db_->createColumn("c", d.type, d.arraySize, d.options).columnId());
        tx.commit();
    }
    reopen();
    // All definitions use the key c, so type, array size and options alone must lead back to the
    // right column. An array of size 1 is among them.
    for (size_t i = 0; i < std::size(defs); ++i) {
        Column c = db_->createColumn("c", defs[i].type, defs[i].arraySize, defs[i].options);
        EXPECT_EQ(c.columnId(), ids[i]) << c.name();
        EXPECT_EQ(info(c).act, 1) << c.name();
    }
    // The colon ends the key in the engine name, so this counts exactly the columns of key c. Five
    // means the second round of creations added no entries.
    EXPECT_EQ(db_->listColumns("c:").size(), std::size(defs));
}

// A matching name is not enough for reuse; the stored ring size must match too. Otherwise the
// column would keep 20 samples where 36000 were asked for.
TEST_F(ColumnCatalogue, StoredColumnWithOtherDefinitionIsReplaced) {
    ColumnOptions o = normaliseOptions(DataType::Int32, 0, low());
    // Built with the same helpers as createColumn's names, using 3600 x 10 = 36000, so that the
    // two names collide.
    std::string name = makeColumnName("m", DataType::Int32, 0, o, 36000);
    // The same name made outside this layer with a smaller ring.
    ASSERT_GT(sdts_create_col(db_->engineHandle(), name.c_str(),
                              "COL_TYPE=L;SAVE_COUNT=20;DATA_TYPE_IN=int32;DATA_TYPE_DB=int32;"
                              "META_QUORDATATYPE=int32;WR_DATA=No"),
              0);
    Column c = db_->createColumn("m", DataType::Int32, 0, low());
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(info(c).scnt, 36000);
}

// Threads creating the same column meet in one catalogue entry and one engine column, also
// while a transaction on another thread holds the lock for a while.
TEST_F(ColumnCatalogue, ConcurrentCreationGivesOneEntry) {
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock. The null handles are placeholders until then.
    std::vector<Column> got(8, Column(nullptr));
    {
        auto tx = db_->openSysdicTransaction();
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                // Odd indexes create t/1/a and even ones t/1/b, so four threads compete for each
                // name.
                got[i] = db_->createColumn(i % 2 ? "t/1/a" : "t/1/b", DataType::Int64, 0, low());
            });
        tx.commit();
    }
    // The results may be read only after every thread has finished writing its element.
    for (auto& t : threads) t.join();
    ASSERT_EQ(db_->listColumns("t/").size(), 2u);
    // Elements 0 and 1 are the references for the even and odd names; handles 2 to 7 must equal
    // the one of the same parity.
    for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], got[i % 2]);
}

// Text pointers in the engine's structure may be null. The zeroed structure has no colpar, and the
// message must end before that field instead of reading through the pointer.
TEST(ColumnInfoMessage, ListsFieldsAndStopsAtMissingText) {
    sdtscolinfo_t info{};
    info.column = "n";
    info.ctype = 101;
    info.scnt = 10;
    std::string text = getDbColumnInfoMessage(info);
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the message.
    EXPECT_EQ(text.rfind("column:     n\n  ctype:    101\n", 0), 0u);
    EXPECT_NE(text.find("  scnt:     10\n"), std::string::npos);
    EXPECT_EQ(text.find("colpar"), std::string::npos);
    // Both par and meta are only pointed to by info, so they must live until the second message
    // has been built.
    char par[] = "COL_TYPE=L";
    sdtscolmetainfo_t meta{"META_QUORDATATYPE", "int32"};
    info.colpar = par;
    info.meta = &meta;
    info.metacnt = 1;
    info.savegrp = 2;
    text = getDbColumnInfoMessage(info);
    EXPECT_NE(text.find("  colpar:   COL_TYPE=L\n"), std::string::npos);
    EXPECT_NE(text.find("  metacnt:  1\n    META_QUORDATATYPE: int32\n  savegrp:  2\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quor::core::db
