// A fresh temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quor::core::testing {

// Ties a folder's life to an object's: declare it before whatever uses its files, as locals are
// destroyed in reverse order.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorcore-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // Given an error code, remove_all does not throw file system errors out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::string& text) const {
        // For "a/b.txt" this makes folder a first, as ofstream creates none.
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name) << text;
    }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as empty.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quor::core::testing
