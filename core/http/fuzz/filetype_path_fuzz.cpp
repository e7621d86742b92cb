// Fuzz target of the file-type download path rule. The input is the decoded sub-path below
// "/filetypedata/". A path the rule accepts stays inside the directory once normalised; one
// without a NUL byte and without ".." is always accepted.
#include <stdint.h>
#include <stddef.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filetype_data_route.h"
#include "fuzz_check.h"

using namespace quor::core::interface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view sub(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path root = "/srv/files";
    std::optional<std::filesystem::path> resolved = resolveFileTypePath(root, sub);
    if (!resolved) {
        FUZZ_CHECK(sub.find('\0') != std::string_view::npos || sub.find("..") != std::string_view::npos);
        return 0;
    }
    FUZZ_CHECK(sub.find('\0') == std::string_view::npos);
    std::filesystem::path normal = resolved->lexically_normal();
    auto rootEnd = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end()).first;
    FUZZ_CHECK(rootEnd == root.end());
    for (const auto& part : normal) FUZZ_CHECK(part != "..");
    (void)mediaTypeOfFileName(resolved->filename().string());
    return 0;
}
