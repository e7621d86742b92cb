// The saved read position on a native instance of the framework's test plug-in, with the core
// log written to a temporary folder so that the lines the library logs can be read back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.h"
#include "native_fixture.h"
#include "quorcomp_common.h"

namespace quor::core::fw {
namespace {

class LastSearchTime : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, true);
        instance_ = createNative("reader1");
        ASSERT_NE(instance_, nullptr);
        component_ = instance_->getHandle();
    }
    void TearDown() override {
        NativeInstance::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        logger.reset();
    }
    std::string logText() const {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path stored() const { return tmp_ / "info" / "reader1" / "last_search_time"; }

    quor::core::testing::TempDir logs_;
    std::shared_ptr<ComponentInstanceC> instance_;
    QUOR_COMPONENT component_ = nullptr;
};

TEST_F(LastSearchTime, NothingSavedReadsAsZero) { EXPECT_EQ(quorcomp_get_last_search_time(component_), 0u); }

TEST_F(LastSearchTime, SavedValueComesBackFromEightBytes) {
    const uint64_t time = 1700000000123456789ULL;
    quorcomp_set_last_search_time(component_, &time);
    EXPECT_EQ(std::filesystem::file_size(stored()), 8u);
    EXPECT_EQ(quorcomp_get_last_search_time(component_), time);
    const std::string log = logText();
    EXPECT_NE(log.find("save time:1700000000123456789"), std::string::npos) << log;
    EXPECT_NE(log.find("load time:1700000000123456789"), std::string::npos) << log;

    quorcomp_set_last_search_time(component_, nullptr);  // nothing to save: the old value stays
    EXPECT_EQ(quorcomp_get_last_search_time(component_), time);
}

TEST_F(LastSearchTime, ShortOrLongStoredData) {
    struct Case {
        size_t size;
        uint64_t expected;
    } cases[] = {{0, 0}, {3, 0}, {7, 0}, {8, 0x0807060504030201ULL}, {12, 0x0807060504030201ULL}};
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case& c : cases) {
        ASSERT_TRUE(quor_component_save_running_info(component_, "last_search_time", bytes, c.size));
        EXPECT_EQ(quorcomp_get_last_search_time(component_), c.expected) << c.size << " bytes";
    }
    EXPECT_NE(logText().find("stored last_search_time holds 3 bytes, not 8: read as 0"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::fw
