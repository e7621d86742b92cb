/*
 * dlnlst.cpp - doubly linked list with owner-allocated nodes.
 */
#include "eci_dlnlst.h"

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 10601;
constexpr int kErrAlloc = 10602;

// The node comes from the list's own alloc callback and is returned unlinked; the insert functions
// pass it to link_between. On null the error is recorded and the list stays as it was.
ecidlnnode_t *new_node(ecidlnlst_t *list, void *data)
{
    ecidlnnode_t *n = list->alloc(list, data);
    if (n == nullptr) {
        eci_error_set(nullptr, 0, kErrAlloc, 0, "[DLNLST] Failed to insert node.(allocation error)", nullptr, 0);
        return nullptr;
    }
    n->data = data;
    return n;
}

/* Links n between prev and next, either of which may be null (list end). */
void link_between(ecidlnlst_t *list, ecidlnnode_t *n, ecidlnnode_t *prev, ecidlnnode_t *next)
{
    n->prev = prev;
    n->next = next;
    // A missing neighbour means n sits at that end, so head or tail moves instead. In an empty
    // list both are null and n becomes head and tail at once.
    if (prev != nullptr)
        prev->next = n;
    else
        list->head = n;
    if (next != nullptr)
        next->prev = n;
    else
        list->tail = n;
}

// Tests for null only; that node belongs to list is up to the caller.
bool check(const ecidlnlst_t *list, bool need_node, const ecidlnnode_t *node)
{
    if (list != nullptr && (!need_node || node != nullptr)) return true;
    eci_error_set(nullptr, 0, kErrArgument, 0, "[DLNLST] Failed to operate list.(arguments error)", nullptr, 0);
    return false;
}

}  // namespace

extern "C" {

ecidlnlst_t *eci_dlnlst_create(ecidlnalloc_t alloc, ecidlnrelease_t release)
{
    // Both callbacks are required here because inserts, removal and destroy call them without
    // testing.
    if (alloc == nullptr || release == nullptr) {
        eci_error_set(nullptr, 0, kErrArgument, 0, "[DLNLST] Failed to create list.(arguments error)", nullptr, 0);
        return nullptr;
    }
    auto *list = static_cast<ecidlnlst_t *>(eci_g_memdrv.mem_malloc(sizeof(ecidlnlst_t)));
    if (list == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[DLNLST] Failed to create list.[malloc]", nullptr, 0);
        return nullptr;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->alloc = alloc;
    list->release = release;
    return list;
}

ecidlnnode_t *eci_dlnlst_ins_top(ecidlnlst_t *list, void *data)
{
    if (!check(list, false, nullptr)) return nullptr;
    ecidlnnode_t *n = new_node(list, data);
    if (n != nullptr) link_between(list, n, nullptr, list->head);
    return n;
}

ecidlnnode_t *eci_dlnlst_ins_last(ecidlnlst_t *list, void *data)
{
    if (!check(list, false, nullptr)) return nullptr;
    ecidlnnode_t *n = new_node(list, data);
    if (n != nullptr) link_between(list, n, list->tail, nullptr);
    return n;
}

ecidlnnode_t *eci_dlnlst_ins_bf(ecidlnlst_t *list, ecidlnnode_t *node, void *data)
{
    if (!check(list, true, node)) return nullptr;
    ecidlnnode_t *n = new_node(list, data);
    // When node is the head its prev is null, so n becomes the new head.
    if (n != nullptr) link_between(list, n, node->prev, node);
    return n;
}

ecidlnnode_t *eci_dlnlst_ins_af(ecidlnlst_t *list, ecidlnnode_t *node, void *data)
{
    if (!check(list, true, node)) return nullptr;
    ecidlnnode_t *n = new_node(list, data);
    if (n != nullptr) link_between(list, n, node, node->next);
    return n;
}

// Takes the address of the caller's pointer because release receives it and may change that
// variable. The data is not touched here; disposing of it is left to the callback.
int eci_dlnlst_remove(ecidlnlst_t *list, ecidlnnode_t **node)
{
    if (!check(list, true, node != nullptr ? *node : nullptr)) return -1;
    ecidlnnode_t *n = *node;
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        list->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        list->tail = n->prev;
    // Cleared before release, so the callback sees a node already detached from its neighbours.
    n->prev = nullptr;
    n->next = nullptr;
    list->release(list, node);
    return 0;
}

void eci_dlnlst_destroy(ecidlnlst_t *list)
{
    if (list == nullptr) return;
    ecidlnnode_t *n = list->head;
    while (n != nullptr) {
        // Read before release, which may free the node or overwrite n.
        ecidlnnode_t *next = n->next;
        // Nodes are not unlinked during this walk, so head and tail go stale and a release
        // callback must not rely on them.
        list->release(list, &n);
        n = next;
    }
    // Freed last, since each release call is handed the list.
    eci_g_memdrv.mem_free(list);
}

}  // extern "C"
