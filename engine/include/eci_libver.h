/*
 * eci_libver.h - the library's version record, its build feature flags and
 * the banner that prints them.
 */
#ifndef ECI_LIBVER_H
#define ECI_LIBVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A minor version of ECI_LIBVER_ABSENT marks a component that is not part
 * of the build. */
#define ECI_LIBVER_ABSENT ((int8_t)-1)

typedef struct ecilibver {
    int8_t major;          /* 7 */
    int8_t rdbms_minor;
    int8_t rdbms_rev;
    int8_t kvs_minor;
    int8_t kvs_rev;
    int8_t sdts_minor;     /* time-series database */
    int8_t sdts_rev;
    int8_t unused[2];      /* never printed */
    int8_t client_minor;
    int8_t client_rev;
    int8_t dbfmt_major;    /* database format */
    int8_t dbfmt_minor;
    int8_t lang;           /* default ecilang_t (eci_code.h) */
    const char *platform;  /* configuration platform */
    const char *cdate;     /* compile date */
    const char *ctime;     /* compile time */
} ecilibver_t;

/* Feature flag bits. */
#define ECI_LIBFF_KVS (1ULL << 0)
#define ECI_LIBFF_RDBMS (1ULL << 1)
#define ECI_LIBFF_DEBUG (1ULL << 4)
#define ECI_LIBFF_COMPRESS (1ULL << 6)
#define ECI_LIBFF_NGRAM (1ULL << 7)
#define ECI_LIBFF_KTREE (1ULL << 8)
#define ECI_LIBFF_ZTREE (1ULL << 9)
#define ECI_LIBFF_ENCRYPT (1ULL << 10)
#define ECI_LIBFF_NEON (1ULL << 11)
#define ECI_LIBFF_TRAN_COMPRESS (1ULL << 12)
#define ECI_LIBFF_CS_SERVICE (1ULL << 14)
#define ECI_LIBFF_RT_THREAD (1ULL << 15)
#define ECI_LIBFF_TSDB (1ULL << 16)
#define ECI_LIBFF_SDK (1ULL << 17)

/* Copies the version record; nothing for null. */
void eci_get_libver(ecilibver_t *ver);
/* The feature flags of this build. */
uint64_t eci_get_libff(void);
/* Prints the banner to standard output. */
void eci_prt_libver(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_LIBVER_H */
