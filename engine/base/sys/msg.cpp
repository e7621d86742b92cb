/*
 * msg.cpp - the bounded message stack.
 */
#include "eci_msg.h"

#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrMutex = 10;
constexpr int kErrArgument = 10481;

}  // namespace

extern "C" {

// The slot array is sized once here and never grows, so capacity is a hard limit on waiting
// messages. The caller owns the result until eci_msg_spec_end.
ecimsgspec_t *eci_msg_spec_init(int capacity)
{
    if (capacity < 1) {
        eci_error_set(nullptr, 0, kErrArgument, 0, "[MSG] Failed to message initialize. (arguments error.)", nullptr,
                      0);
        return nullptr;
    }
    auto *m = static_cast<ecimsgspec_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimsgspec_t)));
    auto *items = static_cast<ecimsgitem_t *>(eci_g_memdrv.mem_malloc((uint64_t)capacity * sizeof(ecimsgitem_t)));
    if (m == nullptr || items == nullptr) {
        eci_g_memdrv.mem_free(m);
        eci_g_memdrv.mem_free(items);
        eci_error_set(nullptr, 0, kErrMemory, 0, "[MSG] Failed to message initialize.[malloc]", nullptr, 0);
        return nullptr;
    }
    const int rc = pthread_mutex_init(&m->mutex, nullptr);
    if (rc != 0) {
        eci_g_memdrv.mem_free(m);
        eci_g_memdrv.mem_free(items);
        // pthread_mutex_init returns its error code instead of setting errno, so it is copied
        // there before the error is recorded.
        errno = rc;
        eci_error_set(nullptr, 0, kErrMutex, 0, "[MSG] Failed to message initialize.(%d)[pthread_mutex_init]",
                      nullptr, 0, rc);
        return nullptr;
    }
    m->count = 0;
    m->capacity = capacity;
    m->items = items;
    return m;
}

// Returns 0 at once when the stack is full. The payload is copied, always ECI_MSG_PAYLOAD_SIZE
// bytes, so the source must be that long; data is kept as a bare pointer.
int eci_msg_spec_post(ecimsgspec_t *stack, void *data, const void *payload)
{
    if (stack == nullptr || payload == nullptr) return 0;
    pthread_mutex_lock(&stack->mutex);
    int ok = 0;
    if (stack->count < stack->capacity) {
        // count is also the next free index: at capacity 2 and count 1, this fills items[1] and
        // the next post is refused.
        ecimsgitem_t &it = stack->items[stack->count++];
        it.data = data;
        memcpy(it.payload, payload, ECI_MSG_PAYLOAD_SIZE);
        ok = 1;
    }
    pthread_mutex_unlock(&stack->mutex);
    return ok;
}

// Removes the newest message, last in first out; returns 0 without waiting when empty.
int eci_msg_spec_peek(ecimsgspec_t *stack, void *payload)
{
    if (stack == nullptr || payload == nullptr) return 0;
    pthread_mutex_lock(&stack->mutex);
    int ok = 0;
    if (stack->count > 0) {
        // Copied under the lock, because the lowered count lets the next post overwrite this slot.
        memcpy(payload, stack->items[--stack->count].payload, ECI_MSG_PAYLOAD_SIZE);
        ok = 1;
    }
    pthread_mutex_unlock(&stack->mutex);
    return ok;
}

// No other thread may still use the stack. Pointers posted as data are not freed.
void eci_msg_spec_end(ecimsgspec_t *stack)
{
    if (stack == nullptr) return;
    pthread_mutex_destroy(&stack->mutex);
    eci_g_memdrv.mem_free(stack->items);
    eci_g_memdrv.mem_free(stack);
}

}  // extern "C"
