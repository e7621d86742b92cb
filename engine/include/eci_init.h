/*
 * eci_init.h - engine start and end.
 *
 * The engine is started once per process, from one thread, before any
 * workspace is opened, and ended once after the last one is closed and the
 * other threads have stopped. There is no reference count: a second start
 * returns 0 and changes nothing, and one end ends the engine.
 *
 * Start brings the process-wide layers up in this order, and end takes them
 * down in the reverse order:
 *   memory driver (ECI_MEM_LIMIT_SIZE of the initialisation string), error
 *   layer, settings (initialisation string), I/O layer, shared-library
 *   cache, engine log, open-database registry, client/server layer.
 * A start that fails ends the layers it had started and leaves the engine
 * not started.
 */
#ifndef ECI_INIT_H
#define ECI_INIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Recorded when the memory driver refuses ECI_MEM_LIMIT_SIZE. */
#define ECI_INIT_E_MEMORY 2

/*
 * The client/server layer's start and end, reached through this hook so
 * that the engine starts without that layer when it is not linked in. The
 * layer's own module fills both slots (from a constructor function) with
 * eci_cs_init and eci_cs_term; an empty slot is skipped. Slots are read at
 * the time of the call, so they must be set before eci_init.
 */
typedef struct ecicshook {
    /* Non-zero when the layer is up; 0 after recording its error. A second
     * call while the layer is up reports success at once. */
    int (*cs_init)(void);
    /* Stops every server and client thread of the layer; nothing when the
     * layer is not up. */
    void (*cs_term)(void);
} ecicshook_t;

extern ecicshook_t eci_g_cshook;

/* Starts the engine from the initialisation string (NAME=VALUE pairs, each
 * ended by ";"; null or empty for none). 0 at once when already started:
 * the string is then ignored. mode is not used. -1 after a failed start,
 * with the failing layer's error (2 when the memory limit cannot be had). */
int eci_init(const char *initstr, int mode);
/* Ends every layer, whatever an earlier step returned, and leaves the
 * engine not started. -1 with error 111703 when workspaces were still open
 * (their handles must not be used afterwards), else 0; 0 also when the
 * engine was not started. */
int eci_end(void);
/* 1 while the engine is started, else 0. */
int eci_is_init(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_INIT_H */
