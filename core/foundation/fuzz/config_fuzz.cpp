// Fuzz target of the configuration file: the input is the file's content, loaded the way the core
// loads it at start-up. Every failure must come out as a QuorException (any other exception ends
// the process, which the fuzzer keeps as a crash); a file that loads has every path made absolute
// against the configuration file's folder.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "configuration.h"
#include "fuzz_check.h"
#include "quor_exception.h"

namespace {

namespace fs = std::filesystem;

// quor_config.json in a private folder of this process, removed at exit.
struct ConfigFile {
    ConfigFile() {
        std::string tmpl = (fs::temp_directory_path() / "quor-config-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
        dir = tmpl;
        path = dir / "quor_config.json";
    }
    ~ConfigFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    fs::path path;
};

void checkPath(const fs::path& p) { FUZZ_CHECK(p.empty() || p.is_absolute()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ConfigFile file;
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        quor::core::Configuration c = quor::core::Configuration::load(file.path.string());
        for (const fs::path* p : {&c.databasePath, &c.failureDetectionLogPath, &c.logDir, &c.fileTypeDatabasePath,
                                  &c.optionalInfoFilePath, &c.appExecStatusFilePath})
            checkPath(*p);
        for (const auto* list : {&c.componentSoDirs, &c.componentPythonPaths})
            for (const fs::path& p : *list) checkPath(p);
    } catch (const quor::core::QuorException&) {
        // The documented failure.
    }
    return 0;
}
