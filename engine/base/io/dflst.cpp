/*
 * dflst.cpp - the regular files of a directory with a given suffix, as a
 * singly linked list in the order the caller asks for.
 */
#include <string.h>
#include <strings.h>

#include "eci_dir.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 11101;
constexpr int kNameSize = 256;

// The strict comparison means a name equal to the whole suffix does not match: ".log" fails for
// suffix ".log", while "a.LOG" (5 > 4) is compared from index 1 and passes.
bool ends_with_nocase(const char *name, size_t nlen, const char *suffix, size_t slen)
{
    return nlen > slen && strcasecmp(name + nlen - slen, suffix) == 0;
}

/* Merge sort of the list itself: no allocation, so sorting cannot fail. */
ecidflst_t *merge(ecidflst_t *a, ecidflst_t *b, int sign)
{
    // A dummy node on the stack lets the first append work like the later ones; only its next
    // pointer is used.
    ecidflst_t head{nullptr, nullptr};
    ecidflst_t *t = &head;
    while (a != nullptr && b != nullptr) {
        // A sign of -1 turns the strcmp result round for descending order. On a tie the node from
        // a goes first, which keeps the sort stable.
        if (sign * strcmp(a->name, b->name) <= 0) {
            t->next = a;
            a = a->next;
        } else {
            t->next = b;
            b = b->next;
        }
        t = t->next;
    }
    t->next = a != nullptr ? a : b;
    return head.next;
}

ecidflst_t *sort_list(ecidflst_t *list, int sign)
{
    if (list == nullptr || list->next == nullptr) return list;
    // Starting fast one node ahead makes a two-node list split 1 + 1. If both started at the head,
    // slow would end on the second node, the second half would be empty and the recursion would
    // never get shorter.
    ecidflst_t *slow = list, *fast = list->next;
    while (fast != nullptr && fast->next != nullptr) {
        slow = slow->next;
        fast = fast->next->next;
    }
    ecidflst_t *second = slow->next;
    // The first half must be terminated before the recursion, or it would still run on into the
    // second.
    slow->next = nullptr;
    return merge(sort_list(list, sign), sort_list(second, sign), sign);
}

void set_memory_error()
{
    eci_error_set(nullptr, 0, kErrMemory, 0, "[DIR] Failed to get file list.[malloc]", nullptr, 0);
}

/* Prepends an owned copy of name; false when memory fails. */
bool prepend(ecidflst_t **list, const char *name, size_t len)
{
    // Both allocations are tried before either is checked, so one branch cleans up after both.
    auto *node = static_cast<ecidflst_t *>(eci_g_memdrv.mem_malloc(sizeof(ecidflst_t)));
    char *copy = static_cast<char *>(eci_g_memdrv.mem_malloc(len + 1));
    if (node == nullptr || copy == nullptr) {
        eci_g_memdrv.mem_free(node);
        eci_g_memdrv.mem_free(copy);
        set_memory_error();
        return false;
    }
    // len must be strlen(name), since the extra byte copied is the terminator.
    memcpy(copy, name, len + 1);
    node->name = copy;
    node->next = *list;
    *list = node;
    return true;
}

}  // namespace

extern "C" {

// Null is returned on failure and also when no file matches. The caller owns the returned list and
// releases it with eci_dflst_free.
ecidflst_t *eci_dflst_get(int drv, const char *dir, const char *suffix, int order)
{
    if (dir == nullptr || suffix == nullptr) {
        eci_error_set(nullptr, 0, kErrArgument, 0, "[DIR] Failed to get file list.(arguments error)", nullptr, 0);
        return nullptr;
    }
    const size_t dlen = strlen(dir), slen = strlen(suffix);
    // Room for dir, "/", the longest name read and the terminator.
    char *path = static_cast<char *>(eci_g_memdrv.mem_malloc(dlen + 1 + kNameSize));
    if (path == nullptr) {
        set_memory_error();
        return nullptr;
    }
    // The directory prefix is written once and each entry name then overwrites the part after the
    // slash. For "/tmp" the slash goes to index 4 and names start at index 5.
    memcpy(path, dir, dlen);
    path[dlen] = '/';

    void *dh = eci_io_opendir(drv, dir);
    if (dh == nullptr) {
        eci_g_memdrv.mem_free(path);
        return nullptr;
    }
    ecidflst_t *list = nullptr;
    char name[kNameSize];
    bool ok = true;
    int rc;
    // Testing ok first stops the loop after a failed prepend without reading another entry, which
    // leaves rc at 1.
    while (ok && (rc = eci_io_readdir(drv, dh, name, sizeof name)) == 1) {
        const size_t nlen = strlen(name);
        if (slen > 0 && !ends_with_nocase(name, nlen, suffix, slen)) continue;
        memcpy(path + dlen + 1, name, nlen + 1);
        if (eci_io_isfile(drv, path, nullptr) != 1) continue;
        ok = prepend(&list, name, nlen);
    }
    // A read error discards the entries gathered so far, so a caller does not get a partial list.
    if (ok && rc < 0) ok = false;
    eci_io_closedir(drv, dh);
    eci_g_memdrv.mem_free(path);
    if (!ok) {
        eci_dflst_free(list);
        return nullptr;
    }
    if (order == 'A' || order == 'a') return sort_list(list, 1);
    if (order == 'D' || order == 'd') return sort_list(list, -1);
    // Any other order value leaves the list in the reverse of the reading order, because prepend
    // puts the newest entry in front.
    return list;
}

void eci_dflst_free(ecidflst_t *list)
{
    while (list != nullptr) {
        // The link is read before its node is freed.
        ecidflst_t *next = list->next;
        eci_g_memdrv.mem_free(list->name);
        eci_g_memdrv.mem_free(list);
        list = next;
    }
}

}  // extern "C"
