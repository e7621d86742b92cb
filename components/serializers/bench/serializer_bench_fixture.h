// What the serializer benchmarks share: a native instance of the framework's test plug-in on a
// fresh database, the three-column record they write (int32, double, string), reading a file
// back whole, and the timing of a serializer writing into a file it keeps instead of storing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"

namespace serializer_bench {

using Clock = std::chrono::steady_clock;
inline constexpr quor_time_t T0 = 1709618828ULL * 1000000000ULL;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::string record(quor_time_t ts, int32_t i, double d, const char* s) {
    const uint32_t n = 3, head = sizeof(QUOR_RECORD) + 4 * n;
    std::string body;
    uint32_t offsets[3];
    auto item = [&](int k, const void* v, uint32_t size) {
        offsets[k] = head + static_cast<uint32_t>(body.size());
        QUOR_RECORD_DATA h{};
        h.index = static_cast<uint16_t>(k);
        h.data_size = size;
        h.timestamp = ts;
        body.append(reinterpret_cast<const char*>(&h), sizeof h);
        body.append(static_cast<const char*>(v), size);
    };
    item(0, &i, 4);
    item(1, &d, 8);
    item(2, s, static_cast<uint32_t>(std::strlen(s)));
    QUOR_RECORD r{};
    r.data_count = n;
    r.data_size = head + static_cast<uint32_t>(body.size());
    r.timestamp = ts;
    std::string out(reinterpret_cast<const char*>(&r), sizeof r);
    out.append(reinterpret_cast<const char*>(offsets), sizeof offsets);
    return out + body;
}

// Writes the records into one file and keeps its bytes; the seconds spent on the records.
template <typename Serializer>
class Keeping : public Serializer {
public:
    using Serializer::Serializer;
    double run(const QUOR_INCOLUMN_LIST* list, const std::vector<std::string>& records, QUOR_COLUMN_READ_RESULT* rr,
               std::string* bytes) {
        this->open_file(list, T0, rr);
        auto begin = Clock::now();
        for (const std::string& r : records) this->write_data(reinterpret_cast<const QUOR_RECORD*>(r.data()), rr);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        this->write_footer();
        std::fflush(this->hf->fp);
        // The framework opens the file for writing only: read it back through its descriptor path.
        *bytes = readAll("/proc/self/fd/" + std::to_string(fileno(this->hf->fp)));
        this->close_file();
        return seconds;
    }
};

// The framework on a fresh database with one instance of the test plug-in, and the in-columns
// plc1:i, plc1:d and plc1:s.
class Setup {
public:
    explicit Setup(const char* plugin) {
        auto info = std::make_unique<quor::core::fw::ComponentInfo>();
        info->id = quor::core::fw::BaseId(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));
        info->type = quor::core::fw::CompType::Native;
        info->target = plugin;
        const quor::core::fw::BaseId base = info->id;
        framework_ = quor::core::fw::ComponentFramework::getFramework();
        framework_->setDatabase(database_);
        framework_->addComponentInfo(std::move(info));
        instance_ = std::dynamic_pointer_cast<quor::core::fw::ComponentInstanceC>(
            framework_->createComponentInstance(base, quor::core::fw::FrameworkId("bench")));
        status = quor_status_alloc();
        const char* names[3] = {"i", "d", "s"};
        const uint8_t types[3] = {QUOR_TYPE_INT32, QUOR_TYPE_DOUBLE, QUOR_TYPE_STRING};
        for (int c = 0; c < 3; ++c) {
            columns_[c].source_component = "plc1";
            columns_[c].data_name = names[c];
            columns_[c].data_type = QUOR_DATA_TYPE{types[c], 0};
        }
        rr.incolumn_list = &list;
    }
    ~Setup() { quor_status_free(status); }
    QUOR_COMPONENT handle() const { return instance_->getHandle(); }
    std::filesystem::path dir() const { return tmp_.path(); }

    QUOR_STATUS status = nullptr;

private:
    quor::core::testing::TempDir tmp_;
    quor::core::db::Database engine_ = quor::core::db::init("");
    std::shared_ptr<quor::core::db::Corvanta> database_ =
        quor::core::db::openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
    std::shared_ptr<quor::core::fw::ComponentFramework> framework_;
    std::shared_ptr<quor::core::fw::ComponentInstanceC> instance_;
    QUOR_INCOLUMN columns_[3] = {};

public:
    QUOR_INCOLUMN_LIST list{1, 3, columns_};
    QUOR_COLUMN_READ_RESULT rr{};
};

}  // namespace serializer_bench
