/*
 * Parameter strings as a linked list of copied KEY=value pairs, in the
 * order of the string (the storage engine, client connections and network
 * services read their parameters this way).
 */
#include "eci_pkval.h"

#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 10201;

/* Items are read into buffers of this size: names and values of up to
 * 1023 characters. */
constexpr int kItemSize = 1024;

ecipkval_t *new_node(const char *name, const char *value)
{
    ecipkval_t *node = (ecipkval_t *)eci_g_memdrv.mem_malloc(sizeof(ecipkval_t));
    if (node == nullptr)
        return nullptr;
    node->name = eci_str_save(name);
    node->value = eci_str_save(value);
    node->next = nullptr;
    if (node->name == nullptr || node->value == nullptr) {
        eci_pkval_destroy(node);
        return nullptr;
    }
    return node;
}

} // namespace

extern "C" {

ecipkval_t *eci_pkval_create(const char *text)
{
    if (text == nullptr || *text == '\0') {
        eci_error_set(nullptr, 0, kErrArgument, 0, nullptr, nullptr, 0);
        return nullptr;
    }
    char name[kItemSize];
    char value[kItemSize];
    ecipkval_t *head = nullptr;
    ecipkval_t **tail = &head;
    const char *p = text;
    while ((p = eci_str_getpar(p, name, kItemSize, value, kItemSize, ';')) != nullptr) {
        /* Empty items (";;") name nothing. */
        if (name[0] == '\0' && value[0] == '\0')
            continue;
        ecipkval_t *node = new_node(name, value);
        if (node == nullptr) {
            eci_pkval_destroy(head);
            eci_error_set(nullptr, 0, kErrMemory, 0, nullptr, nullptr, 0);
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
    }
    return head;
}

const char *eci_pkval_search(const ecipkval_t *list, const char *key)
{
    if (key == nullptr)
        return nullptr;
    for (; list != nullptr; list = list->next) {
        if (strcasecmp(list->name, key) == 0)
            return list->value;
    }
    return nullptr;
}

void eci_pkval_destroy(ecipkval_t *list)
{
    while (list != nullptr) {
        ecipkval_t *next = list->next;
        eci_g_memdrv.mem_free(list->name);
        eci_g_memdrv.mem_free(list->value);
        eci_g_memdrv.mem_free(list);
        list = next;
    }
}

} // extern "C"
