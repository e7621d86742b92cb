// The HTTP control server under test: a CoreInterface on a free port of 127.0.0.1 over the
// control service's fixture (a real framework and database with the test component types), its
// log written at INFO into the test's folder and the file-type data directory served.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "core_interface.h"
#include "core_interface_frame.h"
#include "http_client.h"
#include "logging.h"

namespace quor::core::interface::testing {

// The body every request without a route gets.
inline std::string invalidUrlBody() { return dumpAnswer(makeApiErrorBody(QuorException(ErrorId::API_INVALID_URL))); }

class InterfaceTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
        interface_ = std::make_unique<CoreInterface>("127.0.0.1", 0, *control_);
        interface_->fileTypeDataDirectory = (tmp_ / "files").string();
    }
    void TearDown() override {
        interface_.reset();
        logger.reset();
        ControlTest::TearDown();
    }

    std::string url(const std::string& path) const { return urlOf(interface_->port, path); }

    // The access lines written so far (the text after the level label).
    std::vector<std::string> accessLines() const {
        std::vector<std::string> lines;
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        const std::string marker = " INFO ";
        for (std::string line; std::getline(in, line);) {
            if (line.find(" ==> ") == std::string::npos) continue;
            std::size_t at = line.find(marker);
            lines.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
        }
        return lines;
    }

    // The ERROR lines the instance named name wrote (its lines carry "[name]").
    std::vector<std::string> errorLinesOf(const std::string& name) const {
        std::vector<std::string> lines;
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        for (std::string line; std::getline(in, line);)
            if (line.find(" ERROR ") != std::string::npos && line.find("[" + name + "]") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // A refused start's log: the component's one ERROR line holding `why`, then the framework's
    // naming the error; nothing else at ERROR from the instance.
    ::testing::AssertionResult loggedOneRefusal(const std::string& name, const std::string& why,
                                                const std::string& error) const {
        const std::vector<std::string> lines = errorLinesOf(name);
        if (lines.size() == 2 && lines[0].find(why) != std::string::npos &&
            lines[1].find("premain() returned false: " + error) != std::string::npos)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "expected \"" << why << "\" then the framework's line naming " << error << "; got:";
        for (const std::string& line : lines) failure << "\n" << line;
        return failure;
    }

    std::unique_ptr<CoreInterface> interface_;
};

}  // namespace quor::core::interface::testing
