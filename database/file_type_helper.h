// The file store of file-type columns: its data directory and the keep times of its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

namespace quor::core::db {

// a + b clamped to the 64-bit range, so an expiry computed from a very long keep time lies
// in the far future instead of wrapping into the past.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// a x b clamped to the 64-bit range.
inline int64_t saturatingMultiply(int64_t a, int64_t b) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    return product;
}

class FileTypeHelper {
public:
    explicit FileTypeHelper(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // Keep times in nanoseconds: memory, then the storage groups Short, Middle, Long.
    void setKeepTimes(int64_t memoryNs, int64_t shortNs, int64_t middleNs, int64_t longNs) {
        keepNs_[0] = memoryNs;
        keepNs_[1] = shortNs;
        keepNs_[2] = middleNs;
        keepNs_[3] = longNs;
    }
    int64_t memoryKeepNs() const { return keepNs_[0]; }
    // index 0 Short, 1 Middle, 2 Long.
    int64_t storageKeepNs(int index) const { return keepNs_[1 + index]; }

    // The second after which a file written at nowNs with the given keep time has expired.
    static int64_t expiry(int64_t nowNs, int64_t keepNs) { return saturatingAdd(nowNs, keepNs); }

private:
    std::filesystem::path directory_;
    int64_t keepNs_[4] = {0, 0, 0, 0};
};

}  // namespace quor::core::db
