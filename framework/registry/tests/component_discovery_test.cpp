// Discovery: the reader of the loader's document, and whole discovery runs over component
// folders (plug-ins, scripted modules, a broken file, output before the document, names with
// blanks and shell characters) through the built loader, or a stand-in printing set documents.
#include "py_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_discovery.h"
#include "component_framework.h"
#include "logging.h"

namespace quor::core::fw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ids reported by the two test plug-ins. Every copy of one plug-in file reports the same id, so
// only the target of a description tells which copy was registered.
const BaseId PLUGIN_OK(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));
const BaseId PLUGIN_SECOND(std::string("5c1b7e2a-9d3f-4e61-8a0b-33c2d4e5f607"));

// The valid document from which the refusal cases are derived. 255 is the highest port count
// accepted; 256 is among the refused values below.
const char* const SUCCESS_DOCUMENT = R"({
  "base_info": {
    "error_types": [{"id": "E1", "no": 0, "parameter_names": ["a", "b"]}, {"id": "E2", "no": 1, "parameter_names": []}],
    "id": "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d",
    "inports": 2,
    "name": "described",
    "outports": 255,
    "tag": "t"
  },
  "success": true
}
)";

TEST(LoaderDocument, ReadBothForms) {
    CompInfo info = readCompInfo(SUCCESS_DOCUMENT);
    EXPECT_TRUE(info.success);
    EXPECT_EQ(info.id, "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d");
    EXPECT_EQ(info.name, "described");
    EXPECT_EQ(info.tag, "t");
    EXPECT_EQ(info.inPortCount, 2);
    EXPECT_EQ(info.outPortCount, 255);
    ASSERT_EQ(info.errorTypes.size(), 2u);
    EXPECT_EQ(info.errorTypes[0].id, "E1");
    EXPECT_EQ(info.errorTypes[0].parameterNames, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(info.errorTypes[1].index, 1);

    // The blanks around the object are ordinary JSON whitespace and must not matter, unlike the
    // text before the document that is refused below.
    info = readCompInfo(R"( {"success": false, "reason": {"id": 86, "message": "m", "details": ["x", "y"]}} )");
    EXPECT_FALSE(info.success);
    EXPECT_EQ(info.errorId, 86);
    EXPECT_EQ(info.message, "m");
    EXPECT_EQ(info.details, (std::vector<std::string>{"x", "y"}));
}

TEST(LoaderDocument, RefusedDocuments) {
    json good = json::parse(SUCCESS_DOCUMENT);
    // Each call changes a fresh copy of the good document, so a case fails for its one edit and
    // not for what an earlier case did.
    auto edited = [&](const std::function<void(json&)>& edit) {
        json copy = good;
        edit(copy);
        return copy.dump();
    };
    // The numeric cases sit just past the limits: 256 and -1 lie outside 0 to 255, 2147483648 is
    // one above the largest signed 32-bit value and -2147483649 one below the smallest. The name
    // that is not UTF-8 needs an ordinary literal, because a raw string would keep \xff as four
    // characters.
    struct Case {
        const char* label;
        std::string document;
    } cases[] = {
        {"empty", ""},
        {"text before", std::string("noisy\n") + SUCCESS_DOCUMENT},
        {"two values", std::string(SUCCESS_DOCUMENT) + "{}"},
        {"not an object", "[true]"},
        {"success not a boolean", R"({"success": 1})"},
        {"no tag", edited([](json& j) { j["base_info"].erase("tag"); })},
        {"inports as text", edited([](json& j) { j["base_info"]["inports"] = "2"; })},
        {"inports 256", edited([](json& j) { j["base_info"]["inports"] = 256; })},
        {"outports -1", edited([](json& j) { j["base_info"]["outports"] = -1; })},
        {"inports a fraction", edited([](json& j) { j["base_info"]["inports"] = 1.5; })},
        {"inports huge", edited([](json& j) { j["base_info"]["inports"] = 1e300; })},
        {"error number beyond 32 bits", edited([](json& j) { j["base_info"]["error_types"][0]["no"] = 2147483648LL; })},
        {"parameter name not text", edited([](json& j) { j["base_info"]["error_types"][0]["parameter_names"][0] = 1; })},
        {"error types not a list", edited([](json& j) { j["base_info"]["error_types"] = json::object(); })},
        {"name not UTF-8", "{\"success\": true, \"base_info\": {\"name\": \"\xff\"}}"},
        {"reason without details", R"({"success": false, "reason": {"id": 1, "message": "m"}})"},
        {"reason id beyond 32 bits", R"({"success": false, "reason": {"id": -2147483649, "message": "m", "details": []}})"},
    };
    // json::exception is the base of the library's parse, type and range errors, so the test fixes
    // that reading fails but not which of these is thrown.
    for (const Case& c : cases) EXPECT_THROW(readCompInfo(c.document), json::exception) << c.label;
}

void copyFile(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Gives every test its own log, configuration file and framework. Tests judge a run by the
// descriptions it registered and by the lines it logged, since discovery reports no failure to its
// caller.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true);
        config_ = (tmp_ / "quor_config.json").string();
        // The loader is a separate program and learns the module paths from this file; the same
        // two paths are given to this process's framework below. The temporary stream closes at
        // the end of the statement, so the file is complete before a loader starts.
        std::ofstream(config_) << json{{"api", {{"address", "127.0.0.1"}, {"port", 1}}},
                                       {"component_python_paths", {modules_.path().string(), QUOR_PYCOMPONENT_BASE_ZIP}}}
                                      .dump();
        testing::forgetScriptedModules();
        framework_ = ComponentFramework::getFramework();
        framework_->setLoaderPathForTesting(QUOR_CORE_LOADER);
        framework_->addComponentPathForPython({modules_.path(), QUOR_PYCOMPONENT_BASE_ZIP});
        // Whatever a shell would have run is named here; nothing may ever create it.
        marker_ = fs::current_path() / "quor-discovery-pwned";
        // A marker left by an earlier run would fail the check in TearDown. It is looked for in
        // the working directory because the hostile names below run touch with a bare file name.
        fs::remove(marker_);
    }
    void TearDown() override {
        EXPECT_FALSE(fs::exists(marker_)) << "a name reached a shell";
        // The framework goes before the logger, since its destructor may still write a warning.
        framework_.reset();
        testing::forgetScriptedModules();
        logger.reset();
    }

    // A scripted component module in one of the packages.
    void module(const std::string& package, const std::string& name, const std::string& uuid,
                const std::string& title, const std::string& before = "") {
        // The text in before stands at module level ahead of the class, so it runs when the module
        // is imported. Title and uuid are placed between single quotes unescaped and must contain
        // none themselves.
        modules_.write("corvantavelkrin/component/" + package + "/" + name + ".py",
                       "from corvantavelkrin.component.base import QuorComponentBase, QuorComponentInfo\n" + before +
                           "@QuorComponentInfo(name='" + title + "', uuid='" + uuid + "')\n"
                           "class QuorComponent(QuorComponentBase):\n"
                           "    pass\n");
    }
    // The pointer belongs to the framework and is null for an unknown id. It is valid until that
    // id is registered again or the framework is reset.
    const ComponentInfo* info(const BaseId& id) { return framework_->getComponentInfo(id).get(); }
    std::set<std::string> registeredTargets() {
        std::set<std::string> targets;
        for (const auto& entry : framework_->getComponentInfo()) targets.insert(entry.second->target);
        return targets;
    }
    std::string log() { return quor::core::testing::readFile(logs_ / LOG_FILE_NAME); }
    // Matches a plain substring, so brackets and dollar signs need no escaping. The log is read
    // anew on each call and covers the whole test so far, which is why tests with several cases
    // compare counts.
    std::vector<std::string> logLines(const std::string& containing) {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos) lines.push_back(line);
        return lines;
    }

    quor::core::testing::TempDir logs_, tmp_, modules_;
    std::string config_;
    fs::path marker_;
    std::shared_ptr<ComponentFramework> framework_;
};

// Only a.so and the link e.so qualify. The others fail by name (b.so.1, c.SO and a bare .so), by
// being a directory (d.so) or by pointing at nothing (f.so).
TEST_F(Discovery, NativeCandidatesAreRegularSoFiles) {
    fs::path dir = tmp_ / "so";
    copyFile(QUOR_TEST_PLUGIN_OK, dir / "a.so");
    copyFile(QUOR_TEST_PLUGIN_SECOND, dir / "b.so.1");
    copyFile(QUOR_TEST_PLUGIN_SECOND, dir / "c.SO");
    copyFile(QUOR_TEST_PLUGIN_SECOND, dir / ".so");
    fs::create_directories(dir / "d.so");
    fs::create_symlink(QUOR_TEST_PLUGIN_SECOND, dir / "e.so");
    fs::create_symlink(dir / "nothing-here", dir / "f.so");

    framework_->loadSoComponents(dir, config_);
    // The attempts are checked as well as the registrations: the wrongly named files are copies of
    // one plug-in with one id, so a copy tried by mistake could be replaced by a later one and
    // leave no trace in the registry.
    std::vector<std::string> tried = logLines("try loading Info : So Component");
    std::set<std::string> triedPaths;
    // Cuts off everything before the backtick, so only the quoted path is compared. A line without
    // a backtick would make substr throw.
    for (const std::string& line : tried) triedPaths.insert(line.substr(line.find('`')));
    EXPECT_EQ(triedPaths, (std::set<std::string>{"`" + (dir / "a.so").string() + "`", "`" + (dir / "e.so").string() + "`"}));
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_EQ(registeredTargets(), (std::set<std::string>{(dir / "a.so").string(), (dir / "e.so").string()}));
    ASSERT_NE(info(PLUGIN_SECOND), nullptr);
    // The target is the path of the link itself, not of the file it points at.
    EXPECT_EQ(info(PLUGIN_SECOND)->target, (dir / "e.so").string());
    EXPECT_EQ(info(PLUGIN_SECOND)->type, CompType::Native);
    const ComponentInfo* ok = info(PLUGIN_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->name, "test plugin");
    EXPECT_EQ(ok->tag, "tag-1");
    EXPECT_EQ(ok->inPortCount, 2);
    EXPECT_EQ(ok->outPortCount, 3);
    ASSERT_EQ(ok->errorTypes.size(), 2u);
    EXPECT_EQ(ok->errorTypes[1].parameterNames, (std::vector<std::string>{"field", "value"}));
    // The dangling link is passed over without a word.
    EXPECT_EQ(log().find("f.so"), std::string::npos);
    EXPECT_TRUE(logLines("ERROR").empty()) << log();
}

TEST_F(Discovery, BrokenNoisyBlankAndShellNamedFiles) {
    fs::path dir = tmp_ / "so";
    fs::create_directories(dir);
    std::ofstream(dir / "broken.so") << "not a library\n";
    copyFile(QUOR_TEST_PLUGIN_NOISY, dir / "noisy.so");
    copyFile(QUOR_TEST_PLUGIN_OK, dir / "with blank.so");
    // A shell would run this name as a command substitution, and the next one as a separate
    // command between semicolons. Both would create the marker that TearDown looks for.
    copyFile(QUOR_TEST_PLUGIN_SECOND, dir / ("x$(touch " + marker_.filename().string() + ").so"));
    copyFile(QUOR_TEST_PLUGIN_SECOND, dir / "y;touch quor-discovery-pwned;.so");

    framework_->loadSoComponents(dir, config_);
    ASSERT_NE(info(PLUGIN_OK), nullptr);
    EXPECT_EQ(info(PLUGIN_OK)->target, (dir / "with blank.so").string());
    ASSERT_NE(info(PLUGIN_SECOND), nullptr);
    // Both shell-named files carry the same id, so either may be the one left registered; the test
    // accepts both.
    EXPECT_NE(info(PLUGIN_SECOND)->target.find("touch"), std::string::npos);
    // Five files give two descriptions: broken.so and noisy.so register nothing, and the two
    // shell-named files share one id.
    EXPECT_EQ(framework_->getComponentInfo().size(), 2u);

    std::vector<std::string> failed = logLines("[0x0300003a,0,0] loading component base failed:86:shared library open error:");
    ASSERT_EQ(failed.size(), 1u) << log();
    EXPECT_NE(failed[0].find((dir / "broken.so").string()), std::string::npos);
    // The noisy plug-in's output stands before the document, so the loader's whole output no
    // longer parses.
    EXPECT_EQ(logLines("[0x03000038,0,0] loading component base failed in json parsing:").size(), 1u) << log();
    // One error for broken.so and one for noisy.so; a third would mean that a blank or a shell
    // character broke a good candidate.
    EXPECT_EQ(logLines("ERROR").size(), 2u) << log();
}

TEST_F(Discovery, OrderAndReplacementAcrossDirectoriesAndPackages) {
    // The same plug-in lies in two directories, so the target shows which came last: later/a.so
    // has to replace first/a.so.
    copyFile(QUOR_TEST_PLUGIN_OK, tmp_ / "first" / "a.so");
    copyFile(QUOR_TEST_PLUGIN_OK, tmp_ / "later" / "a.so");
    copyFile(QUOR_TEST_PLUGIN_SECOND, tmp_ / "later" / "second.so");
    const std::string standardAndCustom = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    const std::string noisy = "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f70";
    const std::string shellNamed = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7081";
    // Takes the native plug-in's id, so the result depends on scripted packages being read after
    // the native directories.
    module("standard", "native_twin", PLUGIN_SECOND.toString(), "scripted twin");
    module("standard", "one", standardAndCustom, "standard one");
    module("custom", "one_again", standardAndCustom, "custom one");
    module("custom", "noisy", noisy, "noisy", "print('printed while imported')\nimport os\n");
    // Only the marker's file name is used, because a slash in the module name would make it a path
    // into another folder.
    module("custom", "x$(touch " + marker_.filename().string() + ")", shellNamed, "shell named");
    modules_.write("corvantavelkrin/component/extension/broken.py", "def broken(:\n");

    // The missing directory comes first to show that skipping it does not keep the following ones
    // from being read.
    framework_->addComponentPathForSo({tmp_ / "missing", tmp_ / "first", tmp_ / "later"});
    framework_->loadComponents(config_);

    EXPECT_EQ(logLines("Loading directory `" + (tmp_ / "missing").string() + "` skipped.").size(), 1u) << log();
    ASSERT_NE(info(PLUGIN_OK), nullptr);
    EXPECT_EQ(info(PLUGIN_OK)->target, (tmp_ / "later" / "a.so").string());
    // A scripted type replaces a native one of the same id; custom replaces standard.
    ASSERT_NE(info(PLUGIN_SECOND), nullptr);
    EXPECT_EQ(info(PLUGIN_SECOND)->type, CompType::Python);
    EXPECT_EQ(info(PLUGIN_SECOND)->target, "corvantavelkrin.component.standard.native_twin");
    const ComponentInfo* replaced = info(BaseId(standardAndCustom));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->name, "custom one");
    EXPECT_EQ(replaced->target, "corvantavelkrin.component.custom.one_again");
    ASSERT_NE(info(BaseId(noisy)), nullptr);  // what a module prints goes nowhere
    ASSERT_NE(info(BaseId(shellNamed)), nullptr);
    EXPECT_EQ(info(BaseId(shellNamed))->target,
              "corvantavelkrin.component.custom.x$(touch " + marker_.filename().string() + ")");
    // The five ids are those of the two plug-ins, the shared standard and custom one, the noisy
    // one and the shell-named one. Replacements add none and broken.py registers none.
    EXPECT_EQ(framework_->getComponentInfo().size(), 5u);

    std::vector<std::string> broken = logLines(
        "[0x0300003a,0,0] loading component base failed:76:python module import error:"
        "corvantavelkrin.component.extension.broken:");
    EXPECT_EQ(broken.size(), 1u) << log();
    // All six modules are tried: two in standard, three in custom and the broken one in extension.
    // A module that is replaced later still counts as an attempt.
    EXPECT_EQ(logLines("try loading Info : Python Component `").size(), 6u) << log();
}

// Discovery with a stand-in loader that records its arguments and prints a set document.
class FakeLoader : public Discovery {
protected:
    void SetUp() override {
        // The base set-up has to run first: it creates the framework whose loader path is then
        // changed to the script.
        Discovery::SetUp();
        loader_ = (tmp_ / "loader.sh").string();
        // The shell's printf repeats its format for each argument, so the arguments file holds one
        // per line. The file paths stand in single quotes within the script, so the temporary
        // folder's path must not contain one.
        std::ofstream(loader_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (tmp_ / "arguments").string()
                               << "'\ncat '" << (tmp_ / "document").string() << "'\n";
        ::chmod(loader_.c_str(), 0755);
        framework_->setLoaderPathForTesting(loader_);
    }
    void loadWith(const std::string& document, CompType type = CompType::Native, const std::string& target = "t.so") {
        // The stream is closed before the loader starts, so the script never prints a half-written
        // document. Binary mode keeps the bytes as given.
        std::ofstream(tmp_ / "document", std::ios::binary) << document;
        framework_->loadComponentInfo(type, target, config_);
    }

    std::string loader_;
};

TEST_F(FakeLoader, ArgumentsReachTheLoaderWhole) {
    const std::string target = "/a dir/x$(touch " + marker_.string() + ") \"q\" 'r'.so";
    loadWith(SUCCESS_DOCUMENT, CompType::Native, target);
    // Exactly four lines are expected: -c, the configuration path, the kind and the target. A
    // target split at its blanks would give more lines, and one read by a shell would lose its
    // quotes.
    EXPECT_EQ(quor::core::testing::readFile(tmp_ / "arguments"), "-c\n" + config_ + "\nso\n" + target + "\n");
    const ComponentInfo* described = info(BaseId(std::string("1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d")));
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->target, target);
    EXPECT_EQ(described->type, CompType::Native);
    EXPECT_EQ(described->outPortCount, 255);
    ASSERT_EQ(described->errorTypes.size(), 2u);
    EXPECT_EQ(described->errorTypes[0].parameterNames, (std::vector<std::string>{"a", "b"}));

    // The document is the same, so kind and target must come from the call: the loader gets
    // "python" instead of "so", and the description under the same id changes its type.
    loadWith(SUCCESS_DOCUMENT, CompType::Python, "corvantavelkrin.component.custom.m");
    EXPECT_EQ(quor::core::testing::readFile(tmp_ / "arguments"),
              "-c\n" + config_ + "\npython\ncorvantavelkrin.component.custom.m\n");
    EXPECT_EQ(info(BaseId(std::string("1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d")))->type, CompType::Python);
}

TEST_F(FakeLoader, DocumentsThatRegisterNothing) {
    json good = json::parse(SUCCESS_DOCUMENT);
    json noTag = good, textCount = good, badId = good;
    noTag["base_info"].erase("tag");
    textCount["base_info"]["inports"] = "2";
    // This document reads without error, as the id is just text to the reader. It fails later,
    // when the id is turned into a uuid, and so logs a different line from the parsing failures.
    badId["base_info"]["id"] = "not-a-uuid";
    struct Case {
        const char* label;
        std::string document;
        const char* line;
    } cases[] = {
        {"nothing printed", "", "[0x03000038,0,0] loading component base failed in json parsing:"},
        {"no tag", noTag.dump(), "[0x03000038,0,0] loading component base failed in json parsing:"},
        {"inports as text", textCount.dump(), "[0x03000038,0,0] loading component base failed in json parsing:"},
        {"malformed id", badId.dump(), "[0x0100000d,0,0] invalid uuid string format:not-a-uuid"},
        {"tool failure", R"({"reason": {"details": [], "id": 169, "message": "wrong component type"}, "success": false})",
         "[0x0300003a,0,0] loading component base failed:169:wrong component type"},
        {"tool failure with details",
         R"({"reason": {"details": ["p", "why"], "id": 86, "message": "shared library open error"}, "success": false})",
         "[0x0300003a,0,0] loading component base failed:86:shared library open error:p:why"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Several cases expect the same line and the log keeps growing, so each case looks for one
        // more line than before.
        std::size_t before = logLines(c.line).size();
        loadWith(c.document);
        EXPECT_EQ(logLines(c.line).size(), before + 1) << log();
    }
    // One framework serves all the cases, so a single check after the loop shows that none of them
    // registered anything.
    EXPECT_TRUE(framework_->getComponentInfo().empty());

    // A loader that cannot be run prints nothing either.
    framework_->setLoaderPathForTesting((tmp_ / "no-loader-here").string());
    std::size_t before = logLines("json parsing").size();
    framework_->loadComponentInfo(CompType::Native, "t.so", config_);
    EXPECT_EQ(logLines("json parsing").size(), before + 1);
    EXPECT_TRUE(framework_->getComponentInfo().empty());
}

// A loader that cannot be run leaves every candidate with a parsing error that does not say
// why; the operator needs one line naming the loader, however many candidates there are.
TEST_F(FakeLoader, ALoaderThatCannotRunIsNamedOnce) {
    const fs::path notExecutable = tmp_ / "not-executable";
    // Would print valid JSON if it ran, so the missing execute permission is the only thing that
    // stops it.
    std::ofstream(notExecutable) << "#!/bin/sh\necho '{}'\n";
    ::chmod(notExecutable.c_str(), 0644);
    const fs::path dies = tmp_ / "dies";
    std::ofstream(dies) << "#!/bin/sh\nexit 127\n";  // as when a library it needs is missing
    ::chmod(dies.c_str(), 0755);
    struct Case {
        const char* label;
        std::string loader;
        const char* reason;  // null: the loader ran, no line about it
    } cases[] = {
        {"missing", (tmp_ / "no-loader-here").string(), "is missing or not executable: No such file or directory"},
        {"not executable", notExecutable.string(), "is missing or not executable: Permission denied"},
        {"exits 127 without a word", dies.string(), "could not be run: exit status 127"},
        {"ran and printed nothing", loader_, nullptr},
    };
    std::ofstream(tmp_ / "document") << "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The note that a loader failure was reported belongs to the framework, so every case
        // needs a new one. Resetting first ends the old framework before the next is made; a plain
        // assignment would have both alive for a moment.
        framework_.reset();
        framework_ = ComponentFramework::getFramework();
        framework_->setLoaderPathForTesting(c.loader);
        const std::string named = "component loader `" + c.loader + "` ";
        const std::size_t parsing = logLines("json parsing").size();
        const std::size_t before = logLines(named).size();
        framework_->loadComponentInfo(CompType::Native, "a.so", config_);
        // Two candidates of different kinds under one framework: two parsing errors are expected
        // but only one line naming the loader.
        framework_->loadComponentInfo(CompType::Python, "corvantavelkrin.component.custom.m", config_);
        // Each candidate still fails on its own line.
        EXPECT_EQ(logLines("json parsing").size(), parsing + 2) << log();
        std::vector<std::string> lines = logLines(named);
        // The loader ran, so its name must not have been logged again; the count stays at what it
        // was before the two candidates.
        if (!c.reason) {
            EXPECT_EQ(lines.size(), before) << log();
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1) << log();
        EXPECT_NE(lines.back().find(" ERROR " + named + c.reason), std::string::npos) << lines.back();
        EXPECT_TRUE(framework_->getComponentInfo().empty());
    }
}

// The failure document carries no component id, so nothing links it to the description already
// held; the entry must still name first.so after second.so has failed.
TEST_F(FakeLoader, AFailedCandidateLeavesTheEarlierDescription) {
    loadWith(SUCCESS_DOCUMENT, CompType::Native, "first.so");
    loadWith(R"({"reason": {"details": [], "id": 86, "message": "m"}, "success": false})", CompType::Native, "second.so");
    const ComponentInfo* kept = info(BaseId(std::string("1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d")));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->target, "first.so");
}

}  // namespace
}  // namespace quor::core::fw
