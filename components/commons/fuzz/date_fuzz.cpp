// Date-time texts and masks.
//
// Input: the mask up to the first line feed, then the text. The text is checked against the
// mask and read as a local date-time (in UTC, set once); a text that is read must format back
// to itself (up to the last time a nanosecond stamp can hold).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "quorcomp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool zoneSet = [] {
        setenv("TZ", "UTC0", 1);
        tzset();
        return true;
    }();
    (void)zoneSet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string mask = input.substr(0, cut);
    const std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    const int fits = quorcomp_str_date_checkmask(text.c_str(), mask.c_str());
    FUZZ_CHECK(fits == 0 || fits == 1);

    for (const std::string& candidate : {text, mask}) {
        int64_t us = 0;
        if (quorcomp_str_local_to_ts(&us, candidate.c_str(), 0) != 0) continue;
        FUZZ_CHECK(quorcomp_str_date_checkmask(candidate.c_str(), "####-##-## ##:##:##") == 1);
        // Nanosecond stamps end in 2554; later texts are read but cannot be formatted back.
        if (us < 0 || static_cast<uint64_t>(us) > UINT64_MAX / 1000) continue;
        char back[40];
        FUZZ_CHECK(quorcomp_ts2str_iso_local(back, sizeof back, static_cast<uint64_t>(us) * 1000) > 0);
        back[10] = ' ';
        FUZZ_CHECK(strncmp(back, candidate.c_str(), 19) == 0);
    }
    return 0;
}
