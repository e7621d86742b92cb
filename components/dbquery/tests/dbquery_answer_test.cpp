// The answer text made a piece at a time is the text of the whole response, byte for byte,
// whatever the size of the pieces and whatever the response holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_interface_frame.h"
#include "dbquery_answer.h"

namespace quor::core::component {
namespace {

using interface::DatabaseQueryRecord;
using interface::DatabaseQueryRecordData;
using interface::DatabaseQueryResponse;

// Copies the double's raw bytes in the machine's own order; value and valueSize must agree, here 8
// bytes for an array of one.
DatabaseQueryRecordData cell(const std::string& name, double value) {
    DatabaseQueryRecordData data;
    data.name = name;
    data.dataType = "double";
    data.arraySize = 1;
    data.value.resize(sizeof value);
    std::memcpy(data.value.data(), &value, sizeof value);
    data.valueSize = sizeof value;
    return data;
}

DatabaseQueryResponse selectOf(int rows) {
    DatabaseQueryResponse response;
    // The query looks like the answer's own records array and holds quotes and a newline, so it
    // must come out escaped and not be taken for structure.
    response.query = "SELECT \"a\" FROM cvdb -- \"records\": [] \n";
    response.timestampUnit = "nanosecond";
    response.success = true;
    interface::DatabaseQueryColumnMeta meta;
    meta.name = "a\xff";  // replaced in the text
    meta.dataType = "double";
    meta.arraySize = 1;
    response.result.recordColumns = {meta, meta};
    for (int i = 0; i < rows; ++i) {
        DatabaseQueryRecord record;
        // At this size neighbouring doubles lie 256 apart, so a timestamp that passed through a
        // double would lose the steps of 1 between rows.
        record.timestamp = 1700000000000000000ULL + static_cast<uint64_t>(i);
        record.recordType = i % 7 == 0 ? 'S' : 'D';
        record.data = {cell("a\xff", i * 0.25), cell("b\"\n", -i)};
        // Rows 0, 5, 10 and so on are null in their second cell, whose value bytes stay set.
        if (i % 5 == 0) record.data[1].isNull = true;
        record.data.push_back(DatabaseQueryRecordData{});  // no type, no value
        response.result.records.push_back(std::move(record));
    }
    return response;
}

TEST(QueryAnswerTextTest, PiecesJoinToTheWholeAnswer) {
    DatabaseQueryResponse failed;
    failed.query = "SELECT FROM";
    failed.errorCode = "SYNTAX_ERROR";
    failed.errorMessage = "near FROM";
    DatabaseQueryResponse names;
    names.success = true;
    names.timestampUnit = "second";
    names.result.columnNames = {"plc:t", "plc:u"};
    struct Case {
        const char* what;
        DatabaseQueryResponse response;
    };
    const Case cases[] = {
        {"rows", selectOf(3000)}, {"one row", selectOf(1)}, {"no rows", selectOf(0)},
        {"failed", failed},       {"names", names},
    };
    for (const Case& c : cases) {
        const std::string whole = interface::dumpAnswer(nlohmann::json(c.response));
        for (std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{1} << 20}) {
            // Works on a copy, as the same response is used again for the next piece size.
            QueryAnswerText text{DatabaseQueryResponse(c.response)};
            std::string joined;
            int calls = 0;
            while (!text.done()) {
                const std::size_t before = joined.size();
                text.next(joined, piece);
                // A call may add nothing only if it ends the answer.
                ASSERT_TRUE(joined.size() > before || text.done()) << c.what;
                // Stops a text that never ends. It also bounds the 3000 rows at piece size 1: they
                // must take fewer than 10000 calls, so a call cannot give just one byte.
                ASSERT_LT(++calls, 10000) << c.what;
            }
            EXPECT_EQ(joined, whole) << c.what << ", pieces of " << piece;
            // Once done, a further call must leave the text as it is.
            text.next(joined, piece);
            EXPECT_EQ(joined.size(), whole.size()) << c.what;
        }
    }
}

}  // namespace
}  // namespace quor::core::component
