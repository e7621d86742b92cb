// A small tmpfs mounted over a directory of a test (a file store, an output folder), which the
// test fills up and frees again to meet a full file system at a moment of its choosing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quor::core::fw::testing {

// A small tmpfs mounted over a directory (the file store, an output folder) that fill() makes
// full and release() frees again; unmounted when it goes. Needs the right to mount (root):
// mounted() says whether it got it.
class FullableDirectory {
public:
    explicit FullableDirectory(std::filesystem::path dir, const char* size = "1m") : dir_(std::move(dir)) {
        mounted_ = std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + dir_.string() +
                                "' 2>/dev/null")
                                   .c_str()) == 0;
    }
    ~FullableDirectory() {
        if (mounted_) std::system(("umount -l '" + dir_.string() + "'").c_str());
    }
    FullableDirectory(const FullableDirectory&) = delete;
    FullableDirectory& operator=(const FullableDirectory&) = delete;
    bool mounted() const { return mounted_; }
    // Takes every byte left, to the last one of the last page.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const std::string chunk(65536, 'x');
        for (size_t size = chunk.size(); size > 0; size /= 2)
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }
    // Gives back bytes of what fill() took (whole pages on a tmpfs).
    void shrink(off_t bytes) {
        std::error_code error;
        const auto size = static_cast<off_t>(std::filesystem::file_size(filler(), error));
        ASSERT_FALSE(error);
        ASSERT_EQ(::truncate(filler().c_str(), size > bytes ? size - bytes : 0), 0);
    }
    void release() { std::filesystem::remove(filler()); }

private:
    // Not a stored file: the hyphen marks it as one being written (see storedFiles).
    std::filesystem::path filler() const { return dir_ / "filler-full"; }

    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace quor::core::fw::testing
