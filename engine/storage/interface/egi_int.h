/*
 * egi_int.h - what the workspace interface's files share: the entry step
 * and the recording of an argument error.
 */
#ifndef EGI_INT_H
#define EGI_INT_H

#include "egi.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_tm.h"
#include "error_int.h"

/* Step 1 of every resetting function. */
static inline void egi_reset(void)
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_clear_fast();
}

/* Records code with msg and gives -1. */
static inline int egi_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
    return -1;
}

static inline bool egi_empty(const char *s) { return s == nullptr || s[0] == '\0'; }

/* Whether a cursor of lockmode needs the thread's shared storage lock:
 * 1 yes, 0 no (another lock mode, a temporary workspace, or a thread that
 * holds the reserved or whole-database lock), -1 on error. */
int egi_cursor_lock_needed(eciwks_t *wks, int lockmode);
/* Takes the lock when needed: 1 taken, 0 nothing needed, -1 (180019 when
 * busy). egi_cursor_unlock gives back what the result says was taken. */
int egi_cursor_lock(eciwks_t *wks, int lockmode);
void egi_cursor_unlock(eciwks_t *wks, int taken);

#endif /* EGI_INT_H */
