// A small tmpfs mounted over a directory of a test (a file store, an output folder), which the
// test fills up and frees again, or makes read-only and writable again, to meet a full or
// read-only file system at a moment of its choosing; and a directory swapped with a file for a
// while, which refuses everything below it with ENOTDIR.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // Makes the file system read-only (EROFS for every change) or writable again. A remount to
    // read-only is refused while a file is open for writing on it: false then, to try again.
    bool setReadOnly(bool readOnly) {
        return std::system(("mount -o remount," + std::string(readOnly ? "ro" : "rw") + " '" + dir_.string() +
                            "' 2>/dev/null")
                               .c_str()) == 0;
    }

private:
    // Not a stored file: the hyphen marks it as one being written (see storedFiles).
    std::filesystem::path filler() const { return dir_ / "filler-full"; }

    std::filesystem::path dir_;
    bool mounted_ = false;
};

// A directory swapped with a regular file for a while, in one step each way, so that whoever
// works below it meets ENOTDIR and never a moment without either. Files open below it stay open
// and come back with it. Swapped back when it goes.
class DisplacedDirectory {
public:
    explicit DisplacedDirectory(std::filesystem::path dir) : dir_(std::move(dir)), standIn_(dir_.string() + "-stand-in") {
        const int fd = ::open(standIn_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    ~DisplacedDirectory() {
        if (displaced_) exchange();
        std::error_code ignored;
        std::filesystem::remove(standIn_, ignored);
    }
    DisplacedDirectory(const DisplacedDirectory&) = delete;
    DisplacedDirectory& operator=(const DisplacedDirectory&) = delete;
    void displace() {
        if (!displaced_) displaced_ = exchange();
    }
    void restore() {
        if (displaced_) displaced_ = !exchange();
    }

private:
    bool exchange() {
        const bool done = ::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, standIn_.c_str(), RENAME_EXCHANGE) == 0;
        EXPECT_TRUE(done) << dir_ << ": " << std::strerror(errno);
        return done;
    }

    std::filesystem::path dir_;
    std::filesystem::path standIn_;
    bool displaced_ = false;
};

}  // namespace quor::core::fw::testing
