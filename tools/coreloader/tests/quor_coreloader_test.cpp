// The loader program run over a table of command lines (kinds, options, argument counts, a
// missing configuration, broken libraries and modules): its exit status and its document, which
// python3's json.tool must read too; and the document's exact layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "child_process.h"
#include "quor_coreloader.h"

namespace quor::coreloader {
namespace {

using core::fw::runChild;
using nlohmann::json;

// Gives each test a fresh directory holding a valid configuration, and gathers the documents of
// its runs so that one Python start at the end can check them together.
class CoreLoader : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = (tmp_ / "quor_config.json").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a child can open it. The two paths become a JSON array, since they are
        // plain strings and not key and value pairs.
        std::ofstream(config_) << json{{"api", {{"address", "127.0.0.1"}, {"port", 1}}},
                                       {"component_python_paths", {QUOR_TEST_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP}}}
                                      .dump();
    }

    // The loader's document; it is kept for readByPython.
    json run(const std::vector<std::string>& arguments, int& status) {
        core::fw::ChildResult result = runChild(QUOR_CORE_LOADER, arguments);
        status = result.status;
        EXPECT_FALSE(result.output.empty());
        EXPECT_EQ(result.output.back(), '\n');
        // parse accepts only white space after the value, so a second document on the output would
        // throw and fail the test.
        json document = json::parse(result.output);
        printed_.push_back(result.output);
        parsed_.push_back(document);
        return document;
    }

    // Every document printed so far, byte for byte, as the elements of one array read by
    // python3's json.tool (one interpreter start for all): it must read what we read.
    void readByPython() {
        std::string file = (tmp_ / "documents.json").string();
        std::ofstream out(file, std::ios::binary);
        out << "[";
        // The line feed that ends each document is mere white space inside the array, so the texts
        // go in unchanged, with a comma before each but the first.
        for (std::size_t i = 0; i < printed_.size(); i++) out << (i ? "," : "") << printed_[i];
        out << "]";
        // Closing flushes the text; without it the child could read a file that is cut short.
        out.close();
        core::fw::ChildResult other = runChild(QUOR_PYTHON3, {"-m", "json.tool", file});
        // A failed child may have printed no JSON, so the test stops here before parsing its
        // output.
        ASSERT_EQ(other.status, 0);
        EXPECT_EQ(json::parse(other.output), json(parsed_));
    }

    core::testing::TempDir tmp_;
    std::string config_;
    // Entry i here is the text of entry i in parsed_. Whoever adds to one list must add to the
    // other in the same order, or readByPython's comparison fails.
    std::vector<std::string> printed_;
    std::vector<json> parsed_;
};

TEST_F(CoreLoader, CommandLines) {
    // This file is never created. Naming it shows which check comes first: with a wrong kind as
    // well, the result is 18 and not 169.
    const std::string missing = (tmp_ / "missing.json").string();
    const std::string lifecycle = "quor_test_components.lifecycle";
    // The argument count, without the program name, is checked before the options. "-c" alone is
    // one argument and gives 167, while "so -c" is two, gets as far as getopt and gives 168 for
    // the missing value. "-c", a path and "so" make three, but -c demands four, hence 167. Three
    // arguments without -c are accepted, so the case with "extra" goes on to the default
    // configuration. Both cases that expect 18 from that default need a machine on which the file
    // is absent.
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int errorId;       // 0: a success document
        // Null in the failure cases, which never read it.
        const char* name;  // the type's name on success
    } cases[] = {
        {"so with -c first", {"-c", config_, "so", QUOR_TEST_PLUGIN_OK}, 0, "test plugin"},
        {"so with -c last", {"so", QUOR_TEST_PLUGIN_OK, "-c", config_}, 0, "test plugin"},
        {"python", {"-c", config_, "python", lifecycle}, 0, "lifecycle"},
        {"default configuration (missing here)", {"so", QUOR_TEST_PLUGIN_OK}, 18, nullptr},
        {"third positional ignored", {"so", QUOR_TEST_PLUGIN_OK, "extra"}, 18, nullptr},
        {"one argument", {"so"}, 167, nullptr},
        {"-c alone", {"-c"}, 167, nullptr},
        {"-c, path and kind only", {"-c", config_, "so"}, 167, nullptr},
        {"-c among two", {"-c", config_}, 167, nullptr},
        {"-c twice, no kind", {"-c", missing, "-c", config_}, 167, nullptr},
        {"five arguments", {"-c", config_, "so", QUOR_TEST_PLUGIN_OK, "extra"}, 167, nullptr},
        {"unknown option", {"-x", "so", QUOR_TEST_PLUGIN_OK}, 168, nullptr},
        {"-c without a value", {"so", "-c"}, 168, nullptr},
        {"kind in capitals", {"-c", config_, "SO", QUOR_TEST_PLUGIN_OK}, 169, nullptr},
        {"kind in capitals, no configuration", {"-c", missing, "SO", QUOR_TEST_PLUGIN_OK}, 18, nullptr},
        {"so, no configuration", {"-c", missing, "so", QUOR_TEST_PLUGIN_OK}, 18, nullptr},
        {"library without the symbol", {"-c", config_, "so", QUOR_TEST_PLUGIN_NO_SYMBOL}, 83, nullptr},
        {"missing library", {"-c", config_, "so", "/nowhere/libmissing.so"}, 86, nullptr},
        {"module that does not import", {"-c", config_, "python", "quor_test_components.syntax_error"}, 76, nullptr},
        {"missing module", {"-c", config_, "python", "quor_test_components.nothing_here"}, 76, nullptr},
        {"module without QuorComponent", {"-c", config_, "python", "quor_test_components.no_class"}, 78, nullptr},
    };
    for (const Case& c : cases) {
        // Adds the label to a failure message, since all cases share the same assertions.
        SCOPED_TRACE(c.label);
        int status = 0;
        json document = run(c.arguments, status);
        if (c.errorId == 0) {
            EXPECT_EQ(status, 0);
            // at throws when a member is missing, so a document of the wrong shape fails the test
            // too.
            EXPECT_EQ(document.at("success"), true);
            EXPECT_EQ(document.at("base_info").at("name"), c.name);
            continue;
        }
        EXPECT_EQ(status, 255);
        EXPECT_EQ(document.at("success"), false);
        const json& reason = document.at("reason");
        EXPECT_EQ(reason.at("id"), c.errorId);
        // The expected text comes from the catalogue, so rewording a message there needs no change
        // in this table.
        EXPECT_EQ(reason.at("message"),
                  core::QuorException::getErrorInfo(static_cast<core::ErrorId>(c.errorId)).message);
        // Argument errors carry no details; every other failure says what failed.
        EXPECT_EQ(reason.at("details").empty(), c.errorId >= 167) << document.dump();
    }
    readByPython();
}

// Compares raw output, because equality of parsed documents would not notice a change in
// indentation, spacing or the final line feed.
TEST_F(CoreLoader, DocumentsAsPrinted) {
    int status = 0;
    core::fw::ChildResult plugin = runChild(QUOR_CORE_LOADER, {"-c", config_, "so", QUOR_TEST_PLUGIN_OK});
    EXPECT_EQ(plugin.status, 0);
    // The line break before the closing delimiter of the raw string is part of the expected text:
    // it is the document's final line feed.
    EXPECT_EQ(plugin.output, R"({
  "base_info": {
    "error_types": [
      {
        "id": "NO_MEMORY",
        "no": 0,
        "parameter_names": []
      },
      {
        "id": "BAD_INPUT",
        "no": 1,
        "parameter_names": [
          "field",
          "value"
        ]
      }
    ],
    "id": "7d3f0c2e-4b1a-4c8e-9f00-0123456789ab",
    "inports": 2,
    "name": "test plugin",
    "outports": 3,
    "tag": "tag-1"
  },
  "success": true
}
)");
    // The capital P alone makes the kind wrong, so the target "x" is never loaded.
    core::fw::ChildResult wrongKind = runChild(QUOR_CORE_LOADER, {"-c", config_, "Python", "x"});
    EXPECT_EQ(wrongKind.status, 255);
    EXPECT_EQ(wrongKind.output, R"({
  "reason": {
    "details": [],
    "id": 169,
    "message": "wrong component type"
  },
  "success": false
}
)");
    // A scripted type with in-ports gets VALUES_NOT_READ after its own error types.
    json scripted = run({"-c", config_, "python", "quor_test_components.lifecycle"}, status);
    // Both sides are parsed, so the layout of this literal is free. The type's own errors take 0
    // and 1, and the added one takes 2.
    EXPECT_EQ(scripted, json::parse(R"({"base_info": {"error_types": [
        {"id": "BAD_VALUE", "no": 0, "parameter_names": ["value"]},
        {"id": "OTHER", "no": 1, "parameter_names": []},
        {"id": "VALUES_NOT_READ", "no": 2, "parameter_names": ["count"]}],
        "id": "2f6c1d3e-8a4b-4c5d-9e6f-708192a3b4c5", "inports": 1, "name": "lifecycle",
        "outports": 2, "tag": "test"}, "success": true})"));
    // This output came from runChild directly and not through run, so it is added to both lists by
    // hand.
    printed_.push_back(plugin.output);
    parsed_.push_back(json::parse(plugin.output));
    readByPython();
}

// Builds the document in this process, which allows texts that the test components do not have.
TEST(CoreLoaderDocument, TextsAreEscapedOrReplaced) {
    ComponentInfo info;
    info.id = "7d3f0c2e-4b1a-4c8e-9f00-0123456789ab";
    // The byte 0xff cannot occur in UTF-8. The search below expects the three bytes of U+FFFD in
    // its place, with the text around it intact.
    info.name = "bad \xff name";
    info.tag = "quote \" backslash \\ control \x01 tab \t caf\xc3\xa9";
    std::string document = successDocument(info);
    EXPECT_NE(document.find("\"name\": \"bad \xef\xbf\xbd name\""), std::string::npos) << document;
    // The expected text is joined from two literals: the raw one shows the escapes as printed, and
    // the ordinary one can spell the two bytes of the accented letter, which is valid UTF-8 and
    // stays unescaped.
    EXPECT_NE(document.find(R"("tag": "quote \" backslash \\ control \u0001 tab \t caf)" "\xc3\xa9\""),
              std::string::npos)
        << document;
    // info has no error types, so this guards the empty array against turning into null or going
    // missing.
    EXPECT_NE(document.find("\"error_types\": [],"), std::string::npos) << document;
    EXPECT_EQ(json::parse(document).at("success"), true);
}

}  // namespace
}  // namespace quor::coreloader
