/*
 * eci_error.h - the engine's per-thread error records.
 *
 * Every engine function reports failure by recording an error in the calling
 * thread's record through eci_error_set and returning -1 or null. The record
 * stacks up to 16 entries (a deep failure plus what each layer adds on the
 * way up), marks one of them as the cause and keeps a saved copy of the cause
 * for the public interface. Records are thread-local: an error is read on the
 * thread that made the failing call.
 */
#ifndef ECI_ERROR_H
#define ECI_ERROR_H

#include <stdint.h>

#include "eci_ctime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error classes, chosen from the code alone. */
typedef enum ecierrtype {
    ECI_ETYPE_SYS = 0, /* 1 to 9999: system call failures */
    ECI_ETYPE_INT = 1, /* 10000 to 99999 */
    ECI_ETYPE_USR = 2, /* 100000 to 199999 */
    ECI_ETYPE_DRV = 3, /* any negative code */
    ECI_ETYPE_API = 4, /* 200000 to 299999 */
    ECI_ETYPE_APL = 5, /* 300000 to 399999 */
    ECI_ETYPE_NWC = 6, /* 400000 to 499999 */
    ECI_ETYPE_DBI = 7, /* 500000 to 599999 */
    ECI_ETYPE_UNK = 8  /* 600000 and above */
} ecierrtype_t;

#define ECI_ERR_STACK_MAX 16
#define ECI_ERR_POOL_SIZE 1024

/* One stacked error. */
typedef struct ecieinf {
    int32_t type;       /* an ecierrtype_t value */
    int32_t code;
    int32_t err_no;     /* system error number when recorded, 0 when none */
    void *udata;        /* reporter's data, not owned by the record */
    int32_t udata_size;
    const char *msg;    /* text in the thread's pool, or the shared empty text */
} ecieinf_t;

/* The per-thread record; all zero when a thread starts. */
typedef struct ecierr {
    int32_t last_code;     /* code of the newest error recorded */
    ecictime_t last_time;  /* local time of the newest error */
    int32_t count;         /* stacked entries, 0 to 16 */
    ecieinf_t *cause;      /* one of einf, or null; removed only by the clears */
    ecieinf_t einf[ECI_ERR_STACK_MAX]; /* oldest first */
    char pool[ECI_ERR_POOL_SIZE];      /* messages of the stacked entries */
    int32_t pool_used;
    struct {               /* copy of the cause for the public interface */
        int32_t code;
        ecictime_t time;
        int32_t count;
        ecieinf_t einf;
    } save;
} ecierr_t;

/* Records one error. The engine's reporters pass file null and line 0.
 * cause 1 makes this error the cause even when one exists; 0 only when none
 * does. fmt null takes the message table's text for the code; the variable
 * arguments fill whichever format is used. Code 0 records nothing. Never
 * fails and never allocates. */
void eci_error_set(const char *file, int line, int code, int cause,
                   const char *fmt, void *udata, int udata_size, ...);

/* The message table's format for a code, or null. */
const char *eci_errmsg_get(int code);

int eci_error_init(void);
void eci_error_end(void);

/* Clears entries, count, cause, pool, last code and time, keeping the saved
 * error; nothing when there is no cause. */
void eci_error_clear_int(void);
/* Clears the whole record, saved error included; nothing when there is no
 * cause. */
void eci_error_clear_all(void);
/* Start of a public call: empties the stack and the pool and drops a saved
 * error. Cause, last code and last time stay. */
void eci_error_save_clear_int(void);
/* Copies last code, last time, count and the cause entry into the saved
 * error, when a cause exists. */
void eci_error_save(void);

int eci_error_save_code(void);       /* saved cause's code, 0 when none */
int eci_error_code(void);            /* cause's code, 0 when none */
int eci_error_last_code(void);       /* last code while a cause exists, else 0 */
const char *eci_error_last_msg(void);/* newest entry's message, never null */
const char *eci_error_msg(void);     /* cause's message, never null */
void eci_error_last_time(ecictime_t *out);
ecieinf_t *eci_error_get_stack(void);     /* first entry, null without a cause */
ecieinf_t *eci_error_get_last_einf(void); /* newest entry, null when empty */
void *eci_error_get_user_info(void);
int eci_error_get_user_info_size(void);

/* Writes a readable dump of the stack at buf (standard output when buf is
 * null) and returns the position after it. */
char *eci_error_get_stack_message(const char *title, char *buf, int size);

int eci_error_sys_errno(void);
void eci_error_sys_errno_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_ERROR_H */
