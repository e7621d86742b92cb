/*
 * eci_msg.h - a small bounded stack of messages guarded by its own mutex.
 *
 * The service server's session threads push their finished-session records
 * here and its clean-up pops them. An item is a data pointer and a 16-byte
 * payload copied by value; a pop hands out the newest payload.
 */
#ifndef ECI_MSG_H
#define ECI_MSG_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_MSG_PAYLOAD_SIZE 16

typedef struct ecimsgitem {
    void *data;
    uint8_t payload[ECI_MSG_PAYLOAD_SIZE];
} ecimsgitem_t;

typedef struct ecimsgspec {
    int32_t count;         /* guarded by mutex */
    int32_t capacity;
    pthread_mutex_t mutex;
    ecimsgitem_t *items;   /* guarded by mutex; capacity entries */
} ecimsgspec_t;

/* A new stack of capacity items; null with error 10481 (capacity below 1),
 * 1 (memory) or 10 (mutex). */
ecimsgspec_t *eci_msg_spec_init(int capacity);
/* Pushes an item; 1, or 0 when the stack is full or stack or payload is
 * missing. */
int eci_msg_spec_post(ecimsgspec_t *stack, void *data, const void *payload);
/* Pops the newest item and copies its payload out; 1, or 0 when empty or
 * an argument is missing. */
int eci_msg_spec_peek(ecimsgspec_t *stack, void *payload);
/* Destroys the mutex and frees the stack; null is allowed. */
void eci_msg_spec_end(ecimsgspec_t *stack);

#ifdef __cplusplus
}
#endif

#endif /* ECI_MSG_H */
