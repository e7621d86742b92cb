// Column and value records over real columns of a real database: what ColumnInfo shows of a
// column, values read back and decoded by the type the engine stored, the port column lists,
// and the JSON form of a point in time.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "column_value_records.h"
#include "component_instance.h"
#include "control_fixture.h"
#include "quor_time_json.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;

// The columns are made on out-port 1 of one instance, so each test can create what it needs with a
// single call and the records find an owner for them.
class ColumnRecords : public ControlTest {
protected:
    // The base set-up must run first, because create() works on what it builds. The id "src" and
    // the name "source" differ on purpose for the checks: the expected JSON shows which of the two
    // a record uses.
    void SetUp() override {
        ControlTest::SetUp();
        source_ = create("src");
        source_->setName("source");
    }
    // An array size of 0 makes a scalar column. The port takes the type as its one-byte code,
    // hence the cast.
    db::Column column(const std::string& name, db::DataType type, uint16_t arraySize = 0, db::ColumnOptions options = {}) {
        return source_->getOutPort(1).createColumn(name, static_cast<uint8_t>(type), arraySize, std::move(options));
    }
    // Only the column type and the rate are set; everything else keeps its default.
    static db::ColumnOptions middle(double rate) {
        db::ColumnOptions options;
        options.columnType = db::ColumnType::Middle;
        options.samplingRate = rate;
        return options;
    }
    std::shared_ptr<fw::ComponentInstance> source_;
};

// Optional keys appear only where they apply: "data_array" for the array column and
// "sampling_rate" for the middle one. Comparing the whole object also catches a key that should
// have been left out.
TEST_F(ColumnRecords, ColumnInfoOfEachKindOfColumn) {
    struct Case {
        const char* label;
        db::Column column;
        json expected;
    };
    // The last row's column is made directly on the database and belongs to no port. It shows its
    // full path as the name and an empty source, whereas a port's column shows just the short name
    // it was created with.
    const Case cases[] = {
        {"low scalar", column("temp", db::DataType::Double),
         json::parse(R"({"column_type": "low", "data_type": "double", "name": "temp", "source": "source"})")},
        {"middle array", column("vec", db::DataType::Int16, 3, middle(5)),
         json::parse(R"({"column_type": "middle", "data_array": 3, "data_type": "int16", "name": "vec",
                         "sampling_rate": 5.0, "source": "source"})")},
        {"file", column("doc", db::DataType::File),
         json::parse(R"({"column_type": "low", "data_type": "file", "name": "doc", "source": "source"})")},
        {"no framework data", database_->createColumn("plain/1/x", db::DataType::Bool, 0, {}),
         json::parse(R"({"column_type": "low", "data_type": "bool", "name": "plain/1/x", "source": ""})")},
    };
    for (const Case& c : cases) EXPECT_EQ(json(ColumnInfo(c.column)), c.expected) << c.label;
}

TEST_F(ColumnRecords, ValuesReadBackAsJson) {
    db::Column temp = column("temp", db::DataType::Double);
    const double value = 21.5;
    // The trailing 123 matters: near 1.7e18 neighbouring doubles lie 256 apart, so a timestamp
    // that passed through a double on its way to JSON would lose these digits.
    temp.insertSingleValue(&value, time::QuorTime(1'700'000'000'000'000'123));
    db::ColumnValueList last = temp.getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    EXPECT_EQ(json(ColumnValue2(temp, last.values[0])),
              json::parse(R"({"column_type": "low", "data_type": "double", "name": "temp", "source": "source",
                              "timestamp": 1700000000000000123, "value": 21.5})"));

    // No data: null.
    EXPECT_EQ(json(ColumnValue2(temp, db::ColumnValue{time::QuorTime(7), nullptr, 8}))["value"], nullptr);

    // An array column's value, read back whole.
    db::Column vec = column("vec", db::DataType::Int16, 3);
    // One insert takes the whole array as a single value, so the buffer must hold exactly as many
    // elements as the column was created with, here three.
    const int16_t elements[3] = {1, -2, 3};
    vec.insertSingleValue(elements, time::QuorTime(1'700'000'000'000'000'000));
    db::ColumnValueList vecLast = vec.getLastValue();
    ASSERT_EQ(vecLast.values.size(), 1u);
    EXPECT_EQ(ColumnValue2(vec, vecLast.values[0]).value, json::array({1, -2, 3}));
}

// Creator's type and stored type differ here, and the two must not be mixed up: the bytes are
// decoded by the stored one, the column is described by the other.
TEST_F(ColumnRecords, AConvertingColumnIsReadAsTheTypeItStores) {
    db::ColumnOptions options;
    // The engine applies the expression on insert and stores a double, so the int32 3 is kept as
    // 6.0.
    options.conversion = db::ColumnValueConversion{db::DataType::Double, "$VALUE * 2"};
    db::Column converted = column("conv", db::DataType::Int32, 0, options);
    const int32_t value = 3;
    converted.insertSingleValue(&value, time::QuorTime(1'700'000'000'000'000'000));
    db::ColumnValueList last = converted.getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    // Eight bytes prove that a double was stored. Decoding them as int32 would give 0 on a
    // little-endian machine, as the low four bytes of 6.0 are all zero.
    ASSERT_EQ(last.values[0].size, sizeof(double));
    ColumnValue2 read(converted, last.values[0]);
    EXPECT_EQ(read.value, 6.0);
    // The column still shows the type its creator gave it.
    EXPECT_EQ(read.info.dataType, "int32");
}

TEST_F(ColumnRecords, ValueOfAReaderEntry) {
    db::Column temp = column("temp", db::DataType::Double);
    const double value = -1.25;
    // The header carries the size and the time 42, and the data pointer refers to the local
    // variable itself. That variable has to stay alive until the record has been built from the
    // entry.
    db::RecordEntryView entry{{0, 0, sizeof value, 42}, reinterpret_cast<const uint8_t*>(&value)};
    ColumnValue2 read(temp, entry);
    EXPECT_EQ(read.timestamp, time::QuorTime(42));
    EXPECT_EQ(read.value, -1.25);

    // An entry marked as having no data comes with a null pointer, and the record must turn that
    // into null.
    db::RecordEntryView empty{db::RecordData::NoData, nullptr};
    EXPECT_EQ(ColumnValue2(temp, empty).value, nullptr);
}

// The lists are checked from an empty port to a linked one; the order matters, because the null
// checks hold only before the first column and the link exist.
TEST_F(ColumnRecords, PortListsAndNullForNone) {
    // No columns yet: "data" is null, not an empty list.
    EXPECT_EQ(json(OutPortColumnInfo(source_->getOutPort(1), "src", "source")),
              json::parse(R"({"data": null, "id": "src", "name": "source"})"));
    EXPECT_EQ(json(ValueInfo("src", "source")), json::parse(R"({"data": null, "id": "src", "name": "source"})"));

    column("a", db::DataType::Bool);
    db::Column b = column("b", db::DataType::UInt8);
    OutPortColumnInfo out(source_->getOutPort(1), "src", "source");
    // The size check is fatal because the next lines index both elements. The columns are expected
    // in the order they were created.
    ASSERT_EQ(out.data.size(), 2u);
    EXPECT_EQ(out.data[0].name, "a");
    EXPECT_EQ(out.data[1].name, "b");
    EXPECT_EQ(json(out)["data"][1]["data_type"], "uint8");

    // The in-port at the other end of a flowlink lists the same columns.
    auto destination = create("dst");
    // Before the link the in-port has no columns to list, so it shows null as well.
    EXPECT_EQ(json(InPortColumnInfo(destination->getInPort(1), "dst", "dst"))["data"], nullptr);
    auto flowlink = framework_->createFlowlink(fw::FrameworkId("f"));
    framework_->linkFlowlinkSource(flowlink, source_, 1);
    framework_->linkFlowlinkDestination(flowlink, destination, 1);
    // A new record is built after both ends are linked; the one above was a temporary and
    // described the port without its link.
    InPortColumnInfo in(destination->getInPort(1), "dst", "dst");
    ASSERT_EQ(in.data.size(), 2u);
    // Comparing the complete lists also covers "source" in each column: it names the instance that
    // produces the column, even when read from the receiving end.
    EXPECT_EQ(json(in)["data"], json(out)["data"]);

    ValueInfo values("src", "source");
    const uint8_t byte = 200;
    b.insertSingleValue(&byte, time::QuorTime(9));
    // at(0) throws if nothing was read back, where an index would be undefined. The temporary list
    // lives until the statement ends, long enough for the record to be built from it.
    values.data.emplace_back(b, b.getLastValue().values.at(0));
    // The byte 200 must come out unsigned; read as int8 it would be -56.
    EXPECT_EQ(json(values)["data"][0]["value"], 200);
}

// JSON shows a point in time as an unsigned number, so times below zero wrap around on writing and
// back on reading.
TEST(QuorTimeJson, BothWays) {
    EXPECT_EQ(json(time::QuorTime(5)), json(5u));
    // Needed beside the line above, because the library compares signed and unsigned integers by
    // value and would call both equal.
    EXPECT_TRUE(json(time::QuorTime(5)).is_number_unsigned());
    EXPECT_EQ(json(time::QuorTime(-1)), json(std::numeric_limits<uint64_t>::max()));

    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Fractions are cut towards zero: 1.9 gives 1, and -1.5 gives -1, which reads as the unsigned
    // maximum. Numbers out of range stop at a limit: 1e30 at the unsigned maximum, -1e30 at the
    // lowest signed value, whose bit pattern is 2 to the 63rd.
    const std::pair<const char*, uint64_t> read[] = {
        {"0", 0},
        {"1700000000000000123", 1700000000000000123u},
        {"18446744073709551615", max},
        {"-1", max},
        {"1.9", 1},
        {"-1.5", max},
        {"1e30", max},
        {"-1e30", uint64_t{1} << 63},
    };
    // The comparison is made on unsigned 64-bit values, so the rows can state the wrapped form
    // directly.
    for (const auto& [text, nanoseconds] : read)
        EXPECT_EQ(static_cast<uint64_t>(json::parse(text).get<time::QuorTime>().nanoseconds()), nanoseconds) << text;
    // Only JSON numbers are accepted; even a string of digits such as "5" has to be refused with
    // the library's type error.
    for (const char* text : {R"("5")", "true", "null", "[]", "{}"})
        EXPECT_THROW(json::parse(text).get<time::QuorTime>(), json::type_error) << text;
}

}  // namespace
}  // namespace quor::core::interface
