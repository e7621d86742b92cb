/*
 * Fuzz target of the data directory tree: the names a database finds
 * under its DB_PATH are outside input (anything may have put files
 * there). The input is a list of paths, one per line, each made as a
 * directory (ending in "/") or an empty file under a fresh DB_PATH; then
 * the tree is walked, listed in every mode and deleted up to a time the
 * first line names in seconds.
 *
 * Every listed item must be one of our data file names inside a minute
 * directory of the tree; the edges of the tree must be ordered; after a
 * deletion, a deletion listing of the same range must be empty, and
 * nothing outside the tree's data files may have gone.
 */
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "fuzz_util.h"
#include "sdts_dir.h"

namespace fs = std::filesystem;

namespace {

const uint8_t kAll[SDTS_FLST_SEL] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

/* A relative path that stays below the root: no "..", no empty parts. */
bool safe(const std::string &rel)
{
    if (rel.empty() || rel[0] == '/' || rel.size() > 120) return false;
    size_t from = 0;
    while (from < rel.size()) {
        size_t at = rel.find('/', from);
        std::string part = rel.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return true;
}

void check_list(const sdtsflst_t *lst, const std::string &root)
{
    for (int32_t i = 0; lst != nullptr && i < lst->cnt; i++) {
        const char *p = lst->items[i].path;
        FUZZ_CHECK(strncmp(p, root.c_str(), root.size()) == 0 && p[root.size()] == '/');
        const char *name = strrchr(p, '/') + 1;
        size_t n = strlen(name);
        FUZZ_CHECK(n == 23 || n == 27);
        FUZZ_CHECK(lst->items[i].kind < 3 && lst->items[i].group < 3);
        // Five numeric levels between the root and the file.
        int slashes = 0;
        for (const char *c = p + root.size(); *c != '\0'; c++) slashes += *c == '/';
        FUZZ_CHECK(slashes == 6);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::vector<std::string> lines = fuzz_split(data, size, 24, '\n');
    fs::path root = FuzzScratch::dir() / "db";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directory(root, ec);
    FUZZ_CHECK(!ec);
    int64_t upto = strtoll(lines[0].c_str(), nullptr, 10);
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &rel = lines[i];
        if (!safe(rel)) continue;
        fs::path p = root / rel;
        fs::create_directories(rel.back() == '/' ? p : p.parent_path(), ec);
        if (rel.back() != '/') {
            FILE *fp = fopen(p.c_str(), "wb");
            if (fp != nullptr) fclose(fp);
        }
    }
    const std::string base = root.string();

    for (int mode = SDTS_LST_CURSOR; mode <= SDTS_LST_DELETE; mode++) {
        sdtsflst_t *lst = nullptr;
        uint64_t to = mode == SDTS_LST_DELETE && upto > 0 ? (uint64_t)upto * 1000000000ull : 0;
        int r = sdts_get_db_file_lst(0, base.c_str(), 0, mode & 1, 1, mode, 0, to, kAll, nullptr, nullptr, &lst);
        FUZZ_CHECK(r >= 0 && (r == 1) == (lst != nullptr));
        check_list(lst, base);
        sdts_free_db_file_lst(lst);
    }
    uint64_t st = sdts_get_edge_min(0, base.c_str(), 0, 1), et = sdts_get_edge_min(0, base.c_str(), 1, 1);
    FUZZ_CHECK((st == 0) == (et == 0) && st <= et);

    if (upto > 0 && upto < (int64_t)1 << 40) {
        size_t others = 0;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            others += it->is_regular_file() && it->path().filename().string().size() != 23 &&
                      it->path().filename().string().size() != 27;
        FUZZ_CHECK(sdts_delete_db_dir(0, base.c_str(), 1, upto, 0) == 0);
        sdtsflst_t *lst = nullptr;
        int r = sdts_get_db_file_lst(0, base.c_str(), 0, 0, 1, SDTS_LST_DELETE, 0, (uint64_t)upto * 1000000000ull, kAll,
                                     nullptr, nullptr, &lst);
        FUZZ_CHECK(r >= 0 && (lst == nullptr || lst->cnt == 0));
        sdts_free_db_file_lst(lst);
        size_t left = 0;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            left += it->is_regular_file() && it->path().filename().string().size() != 23 &&
                    it->path().filename().string().size() != 27;
        FUZZ_CHECK(left == others);
    }
    eci_error_clear_all();
    return 0;
}
