/*
 * eci_mem.h - the engine's one memory driver.
 *
 * Every byte the engine allocates comes from and returns to eci_g_memdrv.
 * The table starts on the system library; engine start may switch it to a
 * size-limited arena allocator (mem_init) and engine end switches it back
 * (mem_end). Always call through the table at the time of the call so the
 * switch takes effect everywhere.
 */
#ifndef ECI_MEM_H
#define ECI_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory statistics, filled by the stat operation. All fields are zero
 * while the system library is in force. */
typedef struct ecimemstat {
    int32_t mode;        /* 1 while the limited allocator is active, else 0 */
    int32_t alloc_cnt;   /* allocation calls, failed ones included */
    int32_t free_cnt;    /* release calls, null and unmarked blocks included */
    int32_t realloc_cnt; /* reallocation calls */
    int32_t max_size;    /* largest size asked by an allocation or reallocation */
    int32_t total_size;  /* sum of all sizes asked; wraps at 32 bits */
    int32_t use_size;    /* blocks handed out x nominal block size, all buckets */
    int32_t free_size;   /* blocks on free lists x nominal block size, all buckets */
    int32_t taken_size;  /* bytes cut from the arena so far */
    int32_t arena_size;  /* arena size in bytes */
} ecimemstat_t;

/* The allocator table; the slot order is fixed. */
typedef struct ecimemdrv {
    /* Switch to the limited allocator with an arena of limit_mb megabytes;
     * a limit of 0 or less changes nothing. 0, or -1 when the arena cannot
     * be had (the system library stays in force). */
    int (*mem_init)(int limit_mb);
    /* Switch back to the system library and release the arena. */
    void (*mem_end)(void);
    /* A block of at least size bytes, or null. */
    void *(*mem_malloc)(uint64_t size);
    /* Release a block; null is allowed. */
    void (*mem_free)(void *block);
    /* Resize: the same block, a new block (old one released), or null with
     * the old block left allocated and unchanged. */
    void *(*mem_realloc)(void *block, uint64_t size);
    /* Fill the statistics record. */
    void (*mem_stat)(ecimemstat_t *stat);
} ecimemdrv_t;

extern ecimemdrv_t eci_g_memdrv;

/* Sets the system library, once per process, to serve blocks up to 16 MiB
 * from its heap and to keep up to 32 MiB of free memory at the heap's top
 * instead of returning it to the kernel at once. Engine start calls it when
 * it keeps the system library (no memory limit). */
void eci_mem_keep_freed(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_MEM_H */
