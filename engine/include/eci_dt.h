/*
 * eci_dt.h - the engine's data types of index keys and stored values.
 *
 * A data type code, ecidt_t, names a kind (low byte) and a sub-kind (high
 * byte: the user type number for kind 19, the log key form 0 to 5 for kind
 * 20, else 0). These numbers are the engine's own; the time-series codes and
 * the core's data types are different tables.
 *
 * A value exists in two forms. The memory form ('i') is what callers hand
 * in and get back; the stored form ('d') is what index pages hold. They
 * differ only for times (local time in memory, UTC when stored, unless
 * ECI_GMT_TIME is ON) and for log keys (16 bytes in memory, packed to 8 to
 * 16 bytes when stored). Values need no alignment.
 *
 * The comparison orders keys in every index kind, so it allocates nothing
 * and reads settings only by their row.
 */
#ifndef ECI_DT_H
#define ECI_DT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t ecidt_t;

/* Kinds (the low byte of an ecidt_t). */
#define ECIDT_INT8 1      /* signed 8-bit */
#define ECIDT_INT16 2     /* signed 16-bit */
#define ECIDT_INT32 3     /* signed 32-bit */
#define ECIDT_UINT8 4     /* unsigned 8-bit */
#define ECIDT_UINT16 5    /* unsigned 16-bit */
#define ECIDT_UINT32 6    /* unsigned 32-bit */
#define ECIDT_FLOAT 7     /* float, relative tolerance */
#define ECIDT_DOUBLE 8    /* double, relative tolerance */
#define ECIDT_VARCHAR 9   /* terminated text of the given length */
#define ECIDT_TEXT 10     /* text of the given length, copied whole */
#define ECIDT_DATE 11     /* year, month, day */
#define ECIDT_TIME 12     /* first 8 bytes of an ecictime_t */
#define ECIDT_TIMESTAMP 13 /* a whole ecictime_t */
#define ECIDT_U32PAIR 14  /* two unsigned 32-bit numbers, first first */
#define ECIDT_U32 15      /* unsigned 32-bit */
#define ECIDT_INT64 16    /* signed 64-bit */
#define ECIDT_UINT64 17   /* unsigned 64-bit */
#define ECIDT_U64 18      /* unsigned 64-bit */
#define ECIDT_USER 19     /* user type; the sub-kind is its number */
#define ECIDT_LOG 20      /* log key; the sub-kind is its stored form */
#define ECIDT_NONE 21     /* no value: size 0, all values equal */
#define ECIDT_KIND_MAX 21

#define ECIDT_KIND(t) ((int)((t) & 0xFF))
#define ECIDT_SUB(t) ((int)(((t) >> 8) & 0xFF))
#define ECIDT_MAKE(kind, sub) ((ecidt_t)(((sub) << 8) | (kind)))

/* Value forms passed to the operations. */
#define ECIDT_FORM_DISK 100 /* 'd': stored form */
#define ECIDT_FORM_MEM 105  /* 'i': memory form */

/* Log keys: 16 bytes in memory (two unsigned 64-bit numbers, a time in
 * microseconds and a second number); six stored forms. */
#define ECIDT_LOG_FORMS 6
#define ECIDT_LOG_MEMSIZE 16

/* Error codes of this module. */
#define ECIDT_ERR_ARG 13001       /* null value or result pointer */
#define ECIDT_ERR_KIND 13004      /* invalid kind */
#define ECIDT_ERR_LOGFORM 13005   /* log key form above 5 */
#define ECIDT_ERR_LOGFIRST 113020 /* first number too large for forms 3-5 */
#define ECIDT_ERR_LOGSECOND 113021 /* second number too large for its form */
#define ECIDT_ERR_USERNO 180026   /* user type number outside 2 to 16 */
#define ECIDT_ERR_NOUSER 180027   /* user type not registered */

/* User types: numbers 1 (built in) to 16. */
#define ECIDT_USER_MAX 16

/* Compares two values of a user type: -1, 0 or 1. swap set asks for values
 * whose bytes are reversed. */
typedef int (*ecidt_user_cmp_fn)(int lang, ecidt_t type, const void *a, int aform, const void *b,
                                 int bform, int swap);
/* Copies one value of a user type; direction not 0 is memory to stored
 * form. 0, or a negative number when the value cannot be copied. */
typedef int (*ecidt_user_copy_fn)(int lang, ecidt_t type, void *out, const void *in,
                                  int direction, int swap);

/* A user type description. Registered descriptions are not copied: they
 * must live as long as the process uses them. */
typedef struct eciuserdt {
    int64_t size;            /* bytes of one value, in both forms */
    ecidt_user_cmp_fn cmp;   /* ordering of two values */
    ecidt_user_copy_fn copy; /* conversion between the two forms */
} eciuserdt_t;

/* Compares a (in form aform) with b (in form bform) and stores -1, 0 or 1
 * in *result. 0, or -1 with the error recorded (13001 for a null pointer,
 * 13004 for an invalid kind, 13005 for a bad log key form, 302 for a failed
 * time conversion, 180027 for an unregistered user type); *result is then
 * left unwritten. lang selects the encoding of text kinds (0 to 4). */
int eci_dt_cmp(int lang, ecidt_t type, const void *a, int aform, const void *b, int bform,
               int *result);

/* Bytes of one value: text kinds take length; log keys the packed size of
 * their form when form is ECIDT_FORM_DISK, else 16. -1 with 13004, 13005 or
 * 180027 recorded. */
int eci_dt_size(ecidt_t type, uint16_t length, int form);

/* Copies one value from in to out and returns the bytes written. direction
 * not 0 converts memory form to stored form, 0 stored to memory. -1 with the
 * error recorded (null pointers 13001, log key ranges 113020 and 113021,
 * time conversion 302, user types 180027). Kinds 0, 21 and invalid kinds
 * copy nothing and return 0. */
int eci_dt_copy(int lang, ecidt_t type, void *out, const void *in, int length, int direction);

/* Copies eci_dt_size(type, length, 'i') bytes unchanged and returns that
 * size, or -1 when the size is an error. */
int eci_dt_copy_int(ecidt_t type, void *out, const void *in, int length);

/* Registers a user type under number 2 to 16 (start-up only); 0, or -1
 * with 180026. */
int eci_dt_set_userdt(const eciuserdt_t *desc, int number);

/* The description of the user type in type's high byte, or null with
 * 180027 when the number is outside 1 to 16 or not registered. */
const eciuserdt_t *eci_dt_get_userdt(ecidt_t type);

#ifdef __cplusplus
}
#endif

#endif /* ECI_DT_H */
