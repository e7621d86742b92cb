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

/* Step 1 of every resetting function. */
static inline void egi_reset(void)
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_clear_int();
}

/* Records code with msg and gives -1. */
static inline int egi_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
    return -1;
}

static inline bool egi_empty(const char *s) { return s == nullptr || s[0] == '\0'; }

/* The thread's shared storage lock for a cursor of lock mode 1; 0 taken,
 * -1 (180019 when busy). Any other lock mode takes nothing. */
int egi_cursor_lock(eciwks_t *wks, int lockmode);
void egi_cursor_unlock(eciwks_t *wks, int lockmode);

#endif /* EGI_INT_H */
