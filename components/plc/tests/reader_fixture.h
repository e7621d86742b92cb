// The stand-in reading component (plc-reader-component) described in a running framework of
// native test instances, and the values stored in one of its out-port columns.
#pragma once

#include <string>
#include <vector>

#include "native_fixture.h"

namespace quor::core::fw::testing {

inline const BaseId READER_BASE(std::string("b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71"));

class ReaderInstance : public NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(READER_BASE, PLC_READER_PLUGIN);
    }
};

// Every value of the column within an hour of now, as its bytes.
inline std::vector<std::string> storedValues(const db::Column& column) {
    const auto now = quor::core::time::QuorTime::now();
    auto list = column.getValuesInTimeRange(now - 3'600'000'000'000LL, now + 3'600'000'000'000LL, false, 1000);
    std::vector<std::string> out;
    for (const auto& v : list.values) out.emplace_back(static_cast<const char*>(v.data), v.size);
    return out;
}

}  // namespace quor::core::fw::testing
