// Fuzz target of the execution-status file reader: the input is the previous run's file. Any
// content must end as no previous record or a record with a known status; nothing may escape
// the constructor for a readable regular file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_exec_status_manager.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

struct StatusFile {
    StatusFile() {
        std::string tmpl = (fs::temp_directory_path() / "quor-status-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
        dir = tmpl;
        path = dir / "app_exec_status.json";
    }
    ~StatusFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    fs::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StatusFile file;
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    quor::core::AppExecStatusManager manager(file.path);
    auto previous = manager.getPrevExecStatus();
    if (previous) {
        auto status = previous->status;
        FUZZ_CHECK(status != quor::core::AppExecStatus::Status::Finished &&
                   status != quor::core::AppExecStatus::Status::Error);
        FUZZ_CHECK(!quor::core::AppExecStatus::toString(status).empty());
    }
    return 0;
}
