// Running information files of an instance: round trips of raw bytes, replacement, the refusal
// of ids and keys that would reach outside the instance's own directory, and the failures a
// component sees through the native interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native_fixture.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;

class RunningInfo : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
    }
    std::filesystem::path dirOf(const std::string& id) { return tmp_ / "info" / id; }
    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        return names;
    }
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) { return list; }

TEST_F(RunningInfo, RoundTripsExactBytes) {
    auto instance = create("r1");
    const std::vector<uint8_t> time = bytes({0x10, 0, 0, 0x7f, 0, 0xff, 0, 1});
    EXPECT_FALSE(std::filesystem::exists(dirOf("r1")));
    instance->saveRunningInfo("last_search_time", time.data(), time.size());
    EXPECT_TRUE(std::filesystem::is_directory(dirOf("r1")));  // made by the first save
    EXPECT_EQ(instance->loadRunningInfo("last_search_time"), time);
    EXPECT_EQ(std::filesystem::file_size(dirOf("r1") / "last_search_time"), 8u);

    // Saving again replaces the whole content; nothing but the key's file is left behind.
    const std::vector<uint8_t> shorter = bytes({9, 8});
    instance->saveRunningInfo("last_search_time", shorter.data(), shorter.size());
    const std::vector<uint8_t>& loaded = instance->loadRunningInfo("last_search_time");
    EXPECT_EQ(loaded, shorter);
    EXPECT_EQ(filesIn(dirOf("r1")), std::vector<std::filesystem::path>{"last_search_time"});

    // Zero bytes make an empty file; its load empties the one buffer the earlier load returned.
    instance->saveRunningInfo("empty", nullptr, 0);
    EXPECT_EQ(std::filesystem::file_size(dirOf("r1") / "empty"), 0u);
    EXPECT_EQ(&instance->loadRunningInfo("empty"), &loaded);
    EXPECT_TRUE(loaded.empty());
}

TEST_F(RunningInfo, KeysInSubdirectoriesAndRunsOfSlashes) {
    auto instance = create("r1");
    const uint8_t one = 1;
    // The subdirectory must exist already.
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { instance->saveRunningInfo("a/b", &one, 1); }, &args),
              ErrorId::FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], (dirOf("r1") / "a/b").string());
    std::filesystem::create_directories(dirOf("r1") / "a");
    instance->saveRunningInfo("a//b", &one, 1);
    EXPECT_EQ(instance->loadRunningInfo("a/b"), bytes({1}));
}

TEST_F(RunningInfo, RefusedKeysAndIds) {
    auto instance = create("r1");
    const uint8_t one = 1;
    const char* refusedKeys[] = {"", "/etc/passwd", "..", "../r2/x", "a/../../x", "a/..", nullptr};
    for (const char* key : refusedKeys) {
        const char* label = key ? key : "(null)";
        EXPECT_EQ(errorOf([&] { instance->saveRunningInfo(key, &one, 1); }),
                  ErrorId::FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO)
            << label;
        EXPECT_EQ(errorOf([&] { instance->loadRunningInfo(key); }), ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING)
            << label;
    }
    // Names that merely contain dots are ordinary keys.
    instance->saveRunningInfo("..x", &one, 1);
    instance->saveRunningInfo("x..", &one, 1);
    EXPECT_EQ(instance->loadRunningInfo("..x"), bytes({1}));

    // Such ids can be created and run, but they name no directory of their own.
    for (std::string id : {std::string("."), std::string(".."), std::string("a/b"), std::string("x\0y", 3)}) {
        auto odd = create(id);
        ASSERT_NE(odd, nullptr);
        std::vector<std::string> args;
        EXPECT_EQ(errorOf([&] { odd->saveRunningInfo("k", &one, 1); }, &args),
                  ErrorId::FW_NOT_CREATE_DIRECTORY_COMPONENT_RUNNING_INFO);
        EXPECT_EQ(args, std::vector<std::string>{id});
        EXPECT_EQ(errorOf([&] { odd->loadRunningInfo("k"); }, &args), ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING);
        EXPECT_EQ(args, std::vector<std::string>{id});
    }
    EXPECT_EQ(filesIn(tmp_ / "info"), std::vector<std::filesystem::path>{"r1"});
}

TEST_F(RunningInfo, FailuresKeepTheLoadedContent) {
    auto instance = create("r1");
    const uint8_t one = 1;
    instance->saveRunningInfo("k", &one, 1);
    const std::vector<uint8_t>& loaded = instance->loadRunningInfo("k");
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { instance->loadRunningInfo("never"); }, &args),
              ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING);
    EXPECT_EQ(args, std::vector<std::string>{(dirOf("r1") / "never").string()});
    EXPECT_EQ(errorOf([&] { instance->loadRunningInfo("."); }), ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING);
    EXPECT_EQ(loaded, bytes({1}));

    // A file where the instance directory should be.
    auto blocked = create("blocked");
    std::ofstream(dirOf("blocked")) << "x";
    EXPECT_EQ(errorOf([&] { blocked->saveRunningInfo("k", &one, 1); }, &args),
              ErrorId::FW_NOT_CREATE_DIRECTORY_COMPONENT_RUNNING_INFO);
    EXPECT_EQ(args, std::vector<std::string>{dirOf("blocked").string()});
}

TEST_F(RunningInfo, ThroughTheNativeInterface) {
    auto instance = createNative("n1");
    QUOR_COMPONENT c = instance->getHandle();
    const char data[] = {'a', '\0', 'b'};
    ASSERT_TRUE(quor_component_save_running_info(c, "k", data, sizeof data));
    size_t size = 99;
    const void* loaded = quor_component_load_running_info(c, "k", &size);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(loaded, data, 3), 0);

    // An empty value is data of size 0, not a failure.
    ASSERT_TRUE(quor_component_save_running_info(c, "empty", "", 0));
    EXPECT_NE(quor_component_load_running_info(c, "empty", &size), nullptr);
    EXPECT_EQ(size, 0u);

    // A key never saved: null, the size untouched, the cause kept.
    size = 77;
    EXPECT_EQ(quor_component_load_running_info(c, "never", &size), nullptr);
    EXPECT_EQ(size, 77u);
    QUOR_API_ERROR error = quor_get_api_error();
    EXPECT_EQ(error.code, 0x0300001bu);
    EXPECT_EQ(error.system_errno, ENOENT);

    EXPECT_FALSE(quor_component_save_running_info(c, "/abs", data, 1));
    EXPECT_EQ(quor_get_api_error().code, 0x0300001au);
    EXPECT_EQ(quor_get_api_error().system_errno, EINVAL);
}

}  // namespace
}  // namespace quor::core::fw
