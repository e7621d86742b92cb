// The interface records on their own: their JSON in both directions, their making from the
// framework's values, the API error record and the interface exception.
#include "json_serialize_deserialize.h"

#include <gtest/gtest.h>

#include "core_interface_exception.h"
#include "data_type.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;

// Each parameter's stored kind decides which JSON type it becomes, and the error's index picks the
// row of the table that supplies the id, here 1 for BAD_PARAMETER. Five parameters go in and four
// come out, in their original order.
TEST(ComponentsErrorRecord, ParametersKeepTheirKindsAndOrder) {
    std::vector<fw::ComponentErrorType> types{{0, "NO_MEMORY", {}}, {1, "BAD_PARAMETER", {"key", "value"}}};
    fw::QuorError error;
    error.index = 1;
    // The braces fix the kind: signed here, unsigned on the next line. Both print as plain digits,
    // so comparing the text cannot tell them apart and the kinds are checked one by one below.
    error.parameters.emplace_back(int64_t{5});
    error.parameters.emplace_back(uint64_t{6});
    error.parameters.emplace_back(2.5);
    error.parameters.emplace_back("text");
    error.parameters.back().type = 9;  // an unknown kind is skipped
    error.parameters.emplace_back("kept");

    json written = ComponentsError::fromQuorError(error, types);
    EXPECT_EQ(written.dump(), R"({"id":"BAD_PARAMETER","parameter":[5,6,2.5,"kept"]})");
    const json& p = written["parameter"];
    // is_number_integer() is also true for unsigned numbers, so the second half is what proves the
    // value stayed signed.
    EXPECT_TRUE(p[0].is_number_integer() && !p[0].is_number_unsigned());
    EXPECT_TRUE(p[1].is_number_unsigned());
    EXPECT_TRUE(p[2].is_number_float());
    EXPECT_TRUE(p[3].is_string());

    fw::QuorError none;  // index 255 and no parameters
    // The table has rows 0 and 1 only, so index 255 finds no name and a fixed id is written
    // instead. The parameters are still an empty array, not null.
    EXPECT_EQ(json(ComponentsError::fromQuorError(none, types)).dump(), R"({"id":"$INVALID_ERROR","parameter":[]})");
}

// A record whose conversion fails.
struct Unconvertible {};
// The library finds this by argument-dependent lookup, so it has to stand in the namespace of its
// type. It throws a std::runtime_error, which is no json exception, so setExtendedInfo cannot get
// by with catching the library's errors alone.
void to_json(json&, const Unconvertible&) { throw std::runtime_error("cannot convert"); }

// what() gives the bare text of the error id, while getMessage() adds the code in hexadecimal and
// the arguments, joined by colons: 0x400000f with k and v gives "Error[400000f]: json value
// error:k:v".
TEST(InterfaceException, StatusArgumentsAndExtendedInformation) {
    CoreInterfaceException e(404, ErrorId::API_INSTANCE_LACKS_PORT, std::string("inst"), int64_t{256});
    EXPECT_EQ(e.getHttpStatus(), 404);
    EXPECT_EQ(e.getCode(), 0x4000007u);
    EXPECT_STREQ(e.what(), "instance does not have the port");
    EXPECT_EQ(e.getArgs(), (std::vector<std::string>{"inst", "256"}));
    EXPECT_TRUE(e.getExtendedInfo().is_null());

    ComponentsError record{"NO_MEMORY", json::array({1})};
    e.setExtendedInfo(record);
    EXPECT_EQ(e.getExtendedInfo().dump(), R"({"id":"NO_MEMORY","parameter":[1]})");
    // A failing conversion keeps what was there, and throws nothing.
    EXPECT_NO_THROW(e.setExtendedInfo(Unconvertible{}));
    // The old record is intact, so a new one has to be converted completely before it replaces
    // what is stored.
    EXPECT_EQ(e.getExtendedInfo().dump(), R"({"id":"NO_MEMORY","parameter":[1]})");

    // Caught as the core exception it is.
    try {
        throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, "k", "v");
    } catch (const QuorException& caught) {
        EXPECT_EQ(caught.getMessage(), "Error[400000f]: json value error:k:v");
    }
}

// The id comes out in small letters though it is given in capitals. The numbers 3 and 4 of the
// error types are not written: a client sees their names and parameter names only.
TEST(ComponentBaseRecord, MadeFromTheDescription) {
    fw::ComponentInfo info;
    info.id = fw::BaseId(std::string("696A0176-C8AE-43A7-A015-8F424296D8B5"));
    info.name = "n";
    info.tag = "t";
    info.inPortCount = 255;
    info.outPortCount = 0;
    EXPECT_EQ(json(ComponentBaseInfo(info)).dump(),
              R"({"error_types":[],"id":"696a0176-c8ae-43a7-a015-8f424296d8b5","inports":255,"name":"n",)"
              R"("outports":0,"tag":"t"})");
    info.errorTypes = {{3, "E1", {"a", "b"}}, {4, "E2", {}}};
    EXPECT_EQ(json(ComponentBaseInfo(info))["error_types"].dump(),
              R"([{"id":"E1","parameter_names":["a","b"]},{"id":"E2","parameter_names":[]}])");
}

// The outcome of reading one setting: its JSON written back, or "type error".
std::string readBack(const char* text) {
    // Only a type error is turned into text. Malformed JSON raises parse_error, which passes
    // through and fails the test, so a typing mistake in a row cannot look like an expected
    // refusal.
    try {
        return json(json::parse(text).get<OutportSetting>()).dump();
    } catch (const json::type_error&) {
        return "type error";
    }
}

// file_index, storage_type and target are written every time; conversion and value_filter appear
// only when they hold a text that is not empty. A conversion or filter that is not an object, such
// as null or "x", counts as absent, whereas null for storage_type, file_index or a data name is a
// type error. In a target list even the number 3 becomes an entry, with the defaults .* and null.
TEST(OutportSettingRecord, ReadingAndWriting) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"{}", R"({"file_index":false,"storage_type":"","target":null})"},
        {"5", R"({"file_index":false,"storage_type":"","target":null})"},  // no object: defaults
        {R"({"storage_type":"long","file_index":true,"unknown":1})",
         R"({"file_index":true,"storage_type":"long","target":null})"},
        {R"({"conversion":{"data_type":"x","expression":"$VALUE*2"}})",
         R"({"conversion":{"data_type":"x","expression":"$VALUE*2"},"file_index":false,"storage_type":"","target":null})"},
        {R"({"conversion":{"expression":"e"}})",
         R"({"conversion":{"expression":"e"},"file_index":false,"storage_type":"","target":null})"},
        {R"({"conversion":{"data_type":"","expression":""}})",
         R"({"file_index":false,"storage_type":"","target":null})"},
        {R"({"conversion":null,"value_filter":"x"})", R"({"file_index":false,"storage_type":"","target":null})"},
        {R"({"value_filter":{}})", R"({"file_index":false,"storage_type":"","target":null})"},
        {R"({"value_filter":{"expression":"$VALUE>0"}})",
         R"({"file_index":false,"storage_type":"","target":null,"value_filter":{"expression":"$VALUE>0"}})"},
        {R"({"target":[]})", R"({"file_index":false,"storage_type":"","target":null})"},
        {R"({"target":[{}, 3, {"data_name":"a.*","data_types":["Int8"]}, {"data_types":null}]})",
         R"({"file_index":false,"storage_type":"","target":[{"data_name":".*","data_types":null},)"
         R"({"data_name":".*","data_types":null},{"data_name":"a.*","data_types":["Int8"]},)"
         R"({"data_name":".*","data_types":null}]})"},
        // Null or a wrong type where a text, a list or a boolean belongs.
        {R"({"storage_type":null})", "type error"},
        {R"({"storage_type":3})", "type error"},
        {R"({"conversion":{"expression":null}})", "type error"},
        {R"({"value_filter":{"expression":1}})", "type error"},
        // Written as null when empty, so read back as empty.
        {R"({"target":null})", R"({"file_index":false,"storage_type":"","target":null})"},
        {R"({"target":{}})", "type error"},
        {R"({"target":[{"data_name":null}]})", "type error"},
        {R"({"target":[{"data_types":"int8"}]})", "type error"},
        {R"({"target":[{"data_types":[1]}]})", "type error"},
        {R"({"file_index":null})", "type error"},
        {R"({"file_index":1})", "type error"},
    };
    for (const Case& c : cases) EXPECT_EQ(readBack(c.in), c.out) << c.in;
}

// The three patterns cover the three ways a type set is written: the full set as null, a partial
// one as a list of names, the empty one as []. Null therefore means every type and [] means none.
// The names have an order of their own: ComponentStatus is given first here, yet bool is written
// first.
TEST(OutportSettingRecord, MadeFromTheFrameworkSetting) {
    fw::ColumnSetting column;
    column.storageType = db::StorageGroup::Middle;
    column.conversion = db::ColumnValueConversion{db::DataType::None, "$VALUE+1"};
    column.valueFilter = "";
    column.fileIndex = true;
    fw::TargetColumnSetting setting(
        column, std::vector<fw::TargetPattern>{
                    fw::TargetPattern("a", db::DataTypeBitSet::FULL),
                    fw::TargetPattern("b", db::DataTypeBitSet{db::DataType::ComponentStatus, db::DataType::Bool}),
                    fw::TargetPattern("c", db::DataTypeBitSet::EMPTY)});
    // A conversion without a type writes its expression alone; an empty filter none.
    EXPECT_EQ(json(OutportSetting(setting)).dump(),
              R"({"conversion":{"expression":"$VALUE+1"},"file_index":true,"storage_type":"middle","target":[)"
              R"({"data_name":"a","data_types":null},{"data_name":"b","data_types":["bool","componentstatus"]},)"
              R"({"data_name":"c","data_types":[]}]})");

    for (auto [group, name] : {std::pair{db::StorageGroup::None, "none"}, {db::StorageGroup::Short, "short"},
                               {db::StorageGroup::Long, "long"}, {static_cast<db::StorageGroup>(9), "none"}}) {
        setting.setting.storageType = group;
        EXPECT_EQ(OutportSetting(setting).storageType, name);
    }
}

}  // namespace
}  // namespace quor::core::interface
