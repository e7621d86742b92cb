// The stand-in reading component (plc-reader-component) described in a running framework of
// native test instances, and the values stored in one of its out-port columns.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native_fixture.h"

namespace quor::core::fw::testing {

inline const BaseId READER_BASE(std::string("b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71"));

// Every value of the column within an hour of now, as its bytes.
inline std::vector<std::string> storedValues(const db::Column& column) {
    const auto now = quor::core::time::QuorTime::now();
    auto list = column.getValuesInTimeRange(now - 3'600'000'000'000LL, now + 3'600'000'000'000LL, false, 1000);
    std::vector<std::string> out;
    for (const auto& v : list.values) out.emplace_back(static_cast<const char*>(v.data), v.size);
    return out;
}

class ReaderInstance : public NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(READER_BASE, PLC_READER_PLUGIN);
    }

    // Runs a reader with parameter until every named out-port 1 column holds a value, stops it
    // and returns each column's first value (absent when none arrived).
    std::map<std::string, std::string> readOnce(const std::string& id, const std::string& parameter,
                                                const std::vector<std::string>& names) {
        auto instance = std::dynamic_pointer_cast<ComponentInstanceC>(
            framework_->createComponentInstance(READER_BASE, FrameworkId(id)));
        if (instance == nullptr) return {};
        instance->setName("reader");
        instance->setParameter(parameter, true);
        // The columns exist once premain is over, that is when ready returns; the handles stay
        // usable after the run (the port forgets them then).
        instance->ready().go();
        std::vector<db::Column> columns;
        for (const std::string& name : names) columns.push_back(instance->getOutPort(1).getColumn(name));
        eventually([&] {
            for (const db::Column& column : columns)
                if (storedValues(column).empty()) return false;
            return true;
        });
        EXPECT_TRUE(instance->stop(true, 20));
        std::map<std::string, std::string> first;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::vector<std::string> values = storedValues(columns[i]);
            if (!values.empty()) first[names[i]] = values.front();
        }
        return first;
    }
};

}  // namespace quor::core::fw::testing
