// Small helpers shared by the files of the database access layer.
#pragma once

#include <cctype>
#include <cstring>
#include <string_view>

namespace quor::core::db {

// Whether text equals a lower-case table name without regard to ASCII case. Names from the
// layer's tables are lower case, so only the text needs folding.
inline bool equalsLowerName(std::string_view text, const char* lowerName) {
    size_t n = std::strlen(lowerName);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            static_cast<unsigned char>(lowerName[i]))
            return false;
    }
    return true;
}

}  // namespace quor::core::db
