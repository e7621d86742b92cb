// Data really flowing for the control service's tests: the framework's sequence writer plug-in
// writes 0, 1, 2, ... into the int64 column "seq" of its out-port 1, a flowlink carries it to
// in-port 1 of the name reader plug-in (plugins/name_reader.c), which records each value
// with the output name its column carried. Both types are described by path.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component_base.h"
#include "control_fixture.h"

namespace quor::core::interface::testing {

inline const std::string SEQUENCE_WRITER_TYPE_ID = "5e0c1a2b-3d4e-4f50-8a61-000000000001";  // 0 in, 1 out
inline const std::string NAME_READER_TYPE_ID = "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c60";      // 1 in, 0 out

// Makes a native type known by its library's path, outside discovery.
inline void describeNative(fw::ComponentFramework& framework, const std::string& type, const char* path) {
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = fw::BaseId(type);
    info->type = fw::CompType::Native;
    info->target = path;
    framework.addComponentInfo(std::move(info));
}

// The reader plug-in's results (same layout as in name_reader.c).
struct NameReaderResults {
    int received;
    int64_t values[4096];
    char names[4096][32];
};

class FlowingDataTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        describe(SEQUENCE_WRITER_TYPE_ID, QUOR_CORE_TEST_SEQUENCE_WRITER);
        describe(NAME_READER_TYPE_ID, QUOR_CORE_TEST_NAME_READER);
    }

    void describe(const std::string& type, const char* path) { describeNative(*framework_, type, path); }

    // A writer of one value every 20 ms (for as long as any test runs) and a reader, linked
    // out-port 1 to in-port 1 by the flowlink "link"; nothing started.
    void connect(const std::string& writer, const std::string& reader) {
        create(writer, SEQUENCE_WRITER_TYPE_ID)->setParameter("100000000,20000", false);
        create(reader, NAME_READER_TYPE_ID);
        FlowlinkInfo link;
        link.source = FlowlinkConnectionInfo{writer, 1};
        link.destination = FlowlinkConnectionInfo{reader, 1};
        ASSERT_EQ(control_->updateFlowlink(link, "link").status, 201);
        results_ = readerResults();
        ASSERT_NE(results_, nullptr);
        __atomic_store_n(&results_->received, 0, __ATOMIC_SEQ_CST);
    }

    // Values the reader received so far, each with its output name.
    std::vector<std::pair<int64_t, std::string>> received() const {
        std::vector<std::pair<int64_t, std::string>> out;
        int n = __atomic_load_n(&results_->received, __ATOMIC_ACQUIRE);
        for (int i = 0; i < n; ++i) out.emplace_back(results_->values[i], results_->names[i]);
        return out;
    }

    static NameReaderResults* readerResults() {
        void* library = dlopen(QUOR_CORE_TEST_NAME_READER, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return nullptr;
        auto* results = static_cast<NameReaderResults*>(dlsym(library, "name_reader_results"));
        dlclose(library);  // the framework's own handle keeps it loaded
        return results;
    }

    NameReaderResults* results_ = nullptr;
};

}  // namespace quor::core::interface::testing
