// Name patterns from clients and the names they are matched against.
//
// Input: byte 0 picks the data type (0 to 21, so both ends outside 1..20 are reached), then the
// pattern text up to the first line feed, then the subject (its first 256 bytes: data names are
// short, and the non-backtracking matcher's time grows with pattern size times subject length).
// The pattern goes through the client regex helper and TargetPattern; no crash, and the two
// agree.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>

#include "client_regex.h"
#include "fuzz_check.h"
#include "target_pattern.h"

using quor::core::db::DataType;
using quor::core::db::DataTypeBitSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto type = static_cast<DataType>(data[0] % 22);
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t cut = rest.find('\n');
    std::string text = rest.substr(0, cut);
    std::string subject = cut == std::string::npos ? std::string() : rest.substr(cut + 1, 256);

    std::regex plain;
    try {
        plain = quor::core::utils::compileClientRegex(text);
    } catch (const std::regex_error& e) {
        if (text.size() > quor::core::utils::CLIENT_REGEX_MAX_LENGTH)
            FUZZ_CHECK(e.code() == std::regex_constants::error_complexity);
        try {
            quor::core::fw::TargetPattern refused(text, DataTypeBitSet::FULL);
            FUZZ_CHECK(false);  // the pattern must refuse what the helper refuses
        } catch (const std::regex_error&) {
        }
        return 0;
    }
    FUZZ_CHECK(text.size() <= quor::core::utils::CLIENT_REGEX_MAX_LENGTH);

    quor::core::fw::TargetPattern pattern(text, DataTypeBitSet::FULL);
    bool whole = std::regex_match(subject, plain);
    auto code = static_cast<int>(type);
    try {
        FUZZ_CHECK(pattern.match(subject, type) == whole);
        FUZZ_CHECK(code >= 1 && code <= 20);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(code < 1 || code > 20);
    }
    return 0;
}
