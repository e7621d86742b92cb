/*
 * dirslst.cpp - a sorted listing of every entry of a directory.
 */
#include <stdlib.h>
#include <string.h>

#include "eci_dir.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrNotDir = 111223;
constexpr int kGrowBy = 64;
constexpr int kNameSize = 256;

int cmp_asc(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, which are themselves pointers, hence the extra
    // dereference.
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Swapping the arguments reverses the order.
int cmp_desc(const void *a, const void *b) { return cmp_asc(b, a); }

bool append(ecidirslst_t *l, const char *name)
{
    // Capacity grows in steps of 64, so entry 1 allocates 64 slots and entry 65 raises them to
    // 128.
    if (l->cnt == l->capa) {
        const int32_t capa = l->capa + kGrowBy;
        // The result is held apart until it is checked, so that on failure l->names still points
        // to the old array and eci_free_dirslst can release it.
        void *grown = eci_g_memdrv.mem_realloc(l->names, (uint64_t)capa * sizeof(char *));
        if (grown == nullptr) return false;
        l->names = static_cast<char **>(grown);
        l->capa = capa;
    }
    const size_t n = strlen(name) + 1;
    char *copy = static_cast<char *>(eci_g_memdrv.mem_malloc(n));
    if (copy == nullptr) return false;
    memcpy(copy, name, n);
    // The count rises only once the copy exists, so the slots below cnt are the ones that hold
    // owned names.
    l->names[l->cnt++] = copy;
    return true;
}

}  // namespace

extern "C" {

// Subdirectories are listed along with files. An empty directory gives a list with cnt 0, while
// null means failure. The caller releases the result with eci_free_dirslst.
ecidirslst_t *eci_get_dirslst(int drv, const char *dir, int desc)
{
    if (dir == nullptr || eci_io_isdir(drv, dir) != 1) {
        eci_error_set(nullptr, 0, kErrNotDir, 0, "[DIR] Failed to get directory list.(not directory) '%s'", nullptr,
                      0, dir != nullptr ? dir : "");
        return nullptr;
    }
    auto *l = static_cast<ecidirslst_t *>(eci_g_memdrv.mem_malloc(sizeof(ecidirslst_t)));
    if (l == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[DIR] Failed to get directory list.[malloc]", nullptr, 0);
        return nullptr;
    }
    *l = ecidirslst_t{0, 0, 0, nullptr};
    void *dh = eci_io_opendir(drv, dir);
    if (dh == nullptr) {
        // The zeroed fields let the normal release function handle a list that has no entries yet.
        eci_free_dirslst(l);
        return nullptr;
    }
    char name[kNameSize];
    int rc;
    while ((rc = eci_io_readdir(drv, dh, name, sizeof name)) == 1) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!append(l, name)) {
            eci_io_closedir(drv, dh);
            eci_free_dirslst(l);
            eci_error_set(nullptr, 0, kErrMemory, 0, "[DIR] Failed to get directory list.[malloc]", nullptr, 0);
            return nullptr;
        }
    }
    eci_io_closedir(drv, dh);
    // A negative result is a read error rather than the end of the directory, so the incomplete
    // list is dropped.
    if (rc < 0) {
        eci_free_dirslst(l);
        return nullptr;
    }
    // With no entries names is still null, so qsort is skipped. The order is by byte value, which
    // puts "B" before "a".
    if (l->cnt > 0) qsort(l->names, (size_t)l->cnt, sizeof(char *), desc != 0 ? cmp_desc : cmp_asc);
    return l;
}

void eci_free_dirslst(ecidirslst_t *list)
{
    if (list == nullptr) return;
    // The loop stops at cnt, not capa, because the slots beyond it were never filled.
    for (int32_t i = 0; i < list->cnt; ++i) eci_g_memdrv.mem_free(list->names[i]);
    eci_g_memdrv.mem_free(list->names);
    eci_g_memdrv.mem_free(list);
}

}  // extern "C"
