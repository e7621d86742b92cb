// The name builder of the copies: section, source instance name, upstream file name and media
// type come from outside. Whatever they hold, the copy's name and its temporary name are one
// path component inside the minute directory, fit one directory entry and keep ".tmp" last.
//
// Input: one byte of flags (bit 0: begin and end given; bits 1-7: collision number), then
// section, source, file name and media type divided by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emitter_file_name.h"
#include "fuzz_check.h"

namespace file = corvantaquor::component::standard::emitters::file;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::vector<std::string> parts(4);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && part < parts.size() - 1)
            ++part;
        else if (data[i] != 0)
            parts[part] += static_cast<char>(data[i]);
    }
    struct tm moment {};
    moment.tm_year = 124;
    moment.tm_mday = 2;
    const bool range = (flags & 1) != 0;
    const file::OutputName name =
        file::make_output_name(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                               file::media_type_extension(parts[3].c_str()), moment, range ? &moment : nullptr,
                               range ? &moment : nullptr);
    const unsigned number = flags >> 1;
    const std::string final_name = name.final_name(number);
    const std::string tmp_name = final_name + file::TMP_SUFFIX;

    FUZZ_CHECK(!final_name.empty());
    FUZZ_CHECK(tmp_name.size() <= file::NAME_MAX_BYTES);
    FUZZ_CHECK(final_name.find('/') == std::string::npos);
    FUZZ_CHECK(final_name.find('\0') == std::string::npos);
    FUZZ_CHECK(final_name != "." && final_name != "..");
    FUZZ_CHECK(final_name.size() >= name.extension.size() &&
               final_name.compare(final_name.size() - name.extension.size(), std::string::npos, name.extension) == 0);
    // Joined to the minute directory, each name stays directly inside it.
    const std::filesystem::path minute("/out/202401/02/00/00");
    for (const std::string& n : {final_name, tmp_name})
        FUZZ_CHECK((minute / n).lexically_normal().parent_path() == minute);
    // Each collision number is a new name: a repeated one would send the copy it was meant to
    // keep apart to a name already taken.
    FUZZ_CHECK(final_name != name.final_name(number + 1));
    if (number != 0) FUZZ_CHECK(final_name != name.final_name(0));
    return 0;
}
