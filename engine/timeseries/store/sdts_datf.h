/*
 * sdts_datf.h - the data files a stored database's samples are written to,
 * one per synchronisation interval, column kind and save group, and the
 * hourly index files that name the columns each data file holds.
 *
 * Places and names (times: the interval's start, UTC unless SYNC_DIR_UTC=N):
 *
 *   DB_PATH/YYYY/MM/DD/hh/mm/YYYYMMDDhhmmss_PP_K.sdt   save group 0
 *                                          ...K.sda   save group 1
 *                                          ...K.sdb   save group 2
 *   PP the kind's SYNC_PERIOD, K 'H', 'M' or 'L'; always 23 characters.
 *   A new data file is written as name + ".wdt" and renamed when complete.
 *   DB_PATH/YYYY/MM/DD/hh/YYYYMMDDhh0000_60_I.sdt (.sda, .sdb): the index
 *   file of the hour, written in place.
 *   name + ".bad": a data or index file whose header was found damaged
 *   when a part was to be appended; moved aside so that the next write
 *   starts a new file. The listings take only 23-character names.
 *
 * All integers are little-endian; the structures below are the on-disk
 * images (the engine runs on little-endian hosts only).
 *
 * File header, at offset 0:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic "SDT\0"
 *        4     4  signed: SYNC_PERIOD of the kind, seconds (60 in index files)
 *        8     1  kind index 0 H, 1 M, 2 L (10 in index files)
 *        9     7  zero
 *       16     8  unsigned: interval start, seconds since 1970 (index files:
 *                 that of the data file whose write created them)
 *       24     4  signed: number of parts
 *       28     4  signed: file length, the end of the last part. Bytes
 *                 beyond it are the torn tail of an unfinished append and
 *                 are ignored by readers and cut by the next append.
 *
 * Parts follow from offset 32, back to back: part header, n column
 * entries, data (raw, or LZ4-compressed when the stored length is not 0).
 *
 * Part header:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic "DSH\0"
 *        4     4  signed: column entries n (data parts >= 1, index parts 0)
 *        8     4  signed: raw data length
 *       12     4  signed: 24 + 56 x n + raw data length
 *       16     4  signed: stored (LZ4) data length; 0 = stored raw
 *       20     4  unsigned: CRC-32C over the n entries then the raw data,
 *                 taken before compression; 0 = not checked
 *
 * Column entry:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  signed: column id (COL_CID, the column number)
 *        4     4  signed: COL_TYPE 1 H, 11 M, 101 L fixed, 102 L variable
 *        8     4  signed: offset of the column's data in the raw data
 *       12     4  signed: data length
 *       16     4  signed: sample count
 *       20     4  reserved, written 0
 *       24     8  double: sampling rate (H the clock's, M the history
 *                 entry's); 0 for L
 *       32     8  unsigned: start of that clock or entry, ns; 0 for L
 *       40     8  unsigned: 1-based number of the first sample counted
 *                 from that start; 0 for L
 *       48     8  unsigned: the column's IID_CT
 *
 * Column data by COL_TYPE (D = stored sample size):
 *   1, 11     count x D value bytes; sample k has the time
 *             start + floor((first - 1 + k) x 1e9 / rate)
 *   11 coded  boolean M: bits; compressed M: XOR doubles or LZ4
 *             (sdts_get_sync_mdat / sdts_decode_mdat, xorbased.h)
 *   101       count x {u64 time ns, D value bytes}
 *   102       count x {u64 time ns, u16 length L, L value bytes}
 *
 * Index record, the raw data of each part of an index file:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  unsigned: the data file's interval start, seconds
 *        8     1  its kind index
 *        9     1  low byte of its SYNC_PERIOD
 *       10    24  its 23-character name and a zero byte
 *       34     2  unsigned: column ids c
 *       36  2 x c unsigned 16-bit ids of the USE_IDX columns written into it
 *   raw data length = 36 + 2 x c
 *
 * Every length a reader takes from a file is checked against the bytes
 * that are there before it allocates or copies; a file that fails a check
 * is reported by a fault line (sdts_file_error) and skipped or, under
 * FILE_CORRUPT=STOP, fails the read.
 */
#ifndef SDTS_DATF_H
#define SDTS_DATF_H

#include <stddef.h>
#include <stdint.h>

#include "eci_ctime.h"
#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sdtscol;

#define SDTS_DATF_HDR 32      /* file header bytes */
#define SDTS_DATF_PHDR 24     /* part header bytes */
#define SDTS_DATF_ENT 56      /* column entry bytes */
#define SDTS_DATF_IREC 36     /* index record bytes before its ids */
#define SDTS_DATF_NAME 23     /* data and index file names */
#define SDTS_DATF_IKIND 10    /* kind index of index files */
#define SDTS_DATF_IPERIOD 60  /* period of index files */
#define SDTS_DATF_PATH 2048   /* each half of sdts_write_datf's path buffer */
#define SDTS_DATF_REFS 256    /* references a reader takes per call */

/* Fault flags of readers and sdts_file_error (FILE_CORRUPT). */
#define SDTS_FF_STOP 0x08     /* a fault fails the caller (-1) */
#define SDTS_FF_REMOVE 0x10   /* a corrupt file found reading is removed */

/* Codes of the fault lines and of the writer's refusals. */
#define SDTS_E_DATF_WDT 82014     /* a ".wdt" file left by an interrupted write */
#define SDTS_E_DATF_CORRUPT 82015 /* a damaged data or index file */
#define SDTS_E_DATF_STAT 82016    /* a data file that is not there */
#define SDTS_E_DATF_FULL 82912    /* a part would take a file past 2 GiB */

/* File header (32 bytes). */
typedef struct sdtsfhdr {
    char magic[4];      /* "SDT\0" */
    int32_t period;     /* SYNC_PERIOD, s; 60 for index files */
    uint8_t kind;       /* 0 H, 1 M, 2 L; 10 for index files */
    uint8_t zero[7];
    uint64_t start;     /* interval start, s */
    int32_t parts;
    int32_t len;        /* end of the last part */
} sdtsfhdr_t;

/* Part header (24 bytes). */
typedef struct sdtsphdr {
    char magic[4];      /* "DSH\0" */
    int32_t n;          /* column entries */
    int32_t raw;        /* raw data length */
    int32_t plen;       /* 24 + 56 x n + raw */
    int32_t stored;     /* LZ4 length, 0 = raw */
    uint32_t crc;       /* CRC-32C of entries and raw data, 0 = unchecked */
} sdtsphdr_t;

/* Column entry (56 bytes). */
typedef struct sdtscent {
    int32_t id;         /* COL_CID */
    int32_t type;       /* COL_TYPE */
    int32_t off;        /* in the raw data */
    int32_t len;
    int32_t count;
    int32_t reserved;   /* 0 */
    double rate;        /* H, M; 0 for L */
    uint64_t start;     /* ns; 0 for L */
    uint64_t first;     /* 1-based; 0 for L */
    uint64_t iid;       /* IID_CT */
} sdtscent_t;

/* What the synchronisation prepares for one part before it calls
 * sdts_write_datf; kept in the database's synchronisation table. The raw
 * data is the first phdr.raw bytes of the database's write buffer; the
 * entries' offsets are counted from its start. The writer sets the
 * magics, plen, the CRC and the stored length itself (in its own copy of
 * the part header). ents and ids are allocated by the synchronisation and
 * freed with the table. */
typedef struct sdtsdatimg {
    sdtsfhdr_t fhdr;    /* period, kind, start of a new file; sdts_write_datf
                         * sets them from its arguments */
    sdtsphdr_t phdr;    /* n and raw of the part */
    sdtscent_t *ents;   /* phdr.n entries used of ent_cap */
    int32_t ent_cap;
    uint16_t id_cap;    /* room in ids: the number of USE_IDX columns */
    uint16_t id_cnt;    /* ids of the part's USE_IDX columns; 0 = no index part */
    uint16_t *ids;
} sdtsdatimg_t;

/* One part of a read file. */
typedef struct sdtsdpart {
    sdtsphdr_t hdr;
    sdtscent_t *ents;   /* hdr.n entries, null when none */
    uint8_t *data;      /* hdr.raw bytes, decompressed; null when none */
    int32_t len;        /* hdr.raw */
    struct sdtsdpart *next;
} sdtsdpart_t;

/* A read data or index file (sdts_get_datf), freed with sdts_destroy_datf.
 * Every entry of every part lies inside its part's data, and every
 * variable-size record run of an L variable entry adds up to its length;
 * index parts hold one well-formed index record. */
typedef struct sdtsdatf {
    char name[24];      /* base name when 23 characters long, else "" */
    sdtsfhdr_t hdr;
    uint64_t size;      /* bytes of the file on disk */
    int32_t nparts;
    sdtsdpart_t *parts; /* in file order */
    char *path;         /* copy of the path read, for fault lines */
    uint32_t drv;       /* I/O driver it was read with */
    uint32_t fflags;    /* fault flags it was read with */
} sdtsdatf_t;

/* A column's data in a read file (sdts_get_col_datf). */
typedef struct sdtsdref {
    const sdtscent_t *ent;
    const uint8_t *data; /* ent->len bytes inside the part's raw data */
    int32_t len;
} sdtsdref_t;

/* A decoded index record; ids point into the read file. */
typedef struct sdtsidxrec {
    uint64_t start;
    uint8_t kind;
    uint8_t period;
    char name[24];
    uint16_t count;
    const uint8_t *ids; /* count little-endian u16, possibly unaligned */
} sdtsidxrec_t;

/* ---- writing ---- */

/* Writes the part prepared in db->sync->img (raw data in db->wrbuf) into
 * the data file of the interval start_s of kind kidx and save group, with
 * its directories. When img.id_cnt > 0 a record of the ids goes into the
 * hour's index file first, so that a data part is never in a file the
 * index does not name (a retry after a failed data write adds a second
 * record of the same file, which the listings merge). path is a scratch
 * buffer of 2 x SDTS_DATF_PATH bytes. 0, or -1 with the error recorded
 * and the fault line written; on -1 the part was not added (the caller
 * keeps its data and writes it again). */
int sdts_write_datf(sdtsdb_t *db, int kidx, uint64_t start_s, int group, char *path);
/* Flushes, once each, the directories of the tree whose entries the
 * writes since the last call changed (with FILE_SYNC); the
 * synchronisation calls it before it reports its result. 0, or -1 with
 * the error recorded (those directories stay due). */
int sdts_datf_flush_dirs(sdtsdb_t *db);
/* Closes the directories the writer keeps open (the database closes). */
void sdts_datf_close_dirs(sdtsdb_t *db);

/* Writes the part of db->sync->img into path: a new file (append 0,
 * created or truncated) or an append to an existing one of size bytes
 * (offset). An append goes at the header's file length, cutting a torn
 * tail. A damaged header on append is logged, the file is moved aside to
 * path + ".bad", and the call fails with SDTS_E_DATF_CORRUPT. msg is a
 * scratch buffer of 256 bytes or null. 0 or -1. */
int write_file(sdtsdb_t *db, const char *path, int append, int64_t offset, char *msg);

/* Writes one index record (the data file's start, kind, period and name,
 * count ids) as a part of the index file at path, creating it when it is
 * missing. 0 or -1 as write_file. */
int sdts_write_idxf(sdtsdb_t *db, const char *path, uint64_t start_s, int kidx, int32_t period,
                    const char *name, const uint16_t *ids, int32_t count);

/* Formats a data file name ("/" first when slash is set) for a calendar
 * time into out (at least 25 bytes); returns its length. */
int create_filename(char *out, const ecictime_t *ct, int32_t period, int kidx, int group, int slash);

/* Builds DB_PATH/YYYY/MM/DD/hh/mm/name of the data file of interval
 * start_s into path (size bytes) and the name into name (24 bytes) when
 * given. 0, or -1 (182270 when it does not fit, the calendar error). */
int sdts_create_datf_path(sdtsdb_t *db, uint64_t start_s, int kidx, int group, char *path, size_t size,
                          char *name);
/* The index file of the hour of start_s: DB_PATH/YYYY/MM/DD/hh/YYYYMMDDhh0000_60_I.sdt
 * (.sda, .sdb), into path (size bytes). 0 or -1. */
int sdts_create_idxf_path(sdtsdb_t *db, uint64_t start_s, int group, char *path, size_t size);

/* ---- reading ---- */

/* Reads a data file, or an index file when the fifth character from the
 * end of path is 'I'. 1 with *out set; else *out is null and the result
 * is 0 (a fault, logged and skipped), or -1 (a fault under SDTS_FF_STOP,
 * with SDTS_E_DATF_CORRUPT or the access error recorded; or memory,
 * error 1). */
int sdts_get_datf(uint32_t drv, const char *path, uint32_t fflags, sdtsdatf_t **out);
/* Frees a read file; null is ignored. */
void sdts_destroy_datf(sdtsdatf_t *f);

/* References to the column's entries in every part (IID_CT and column id
 * equal to the column's), in file order, skipping the first skip of
 * them, at most cap. An entry whose length, count or kind does not fit
 * the column is left out and logged. Returns the number written; a
 * caller that gets cap back calls again with skip + cap until it gets
 * fewer, so that no entry is dropped. */
int sdts_get_col_datf_at(const sdtsdatf_t *f, const struct sdtscol *col, int32_t skip, sdtsdref_t *out,
                         int32_t cap);
/* The first cap references: sdts_get_col_datf_at with skip 0. */
int sdts_get_col_datf(const sdtsdatf_t *f, const struct sdtscol *col, sdtsdref_t *out, int32_t cap);

/* Decodes the index record of a part of a read index file: 0, or -1 with
 * SDTS_E_DATF_CORRUPT when the part holds none. */
int sdts_idx_record(const sdtsdpart_t *part, sdtsidxrec_t *out);
/* Id i of a decoded record (i below count). */
static inline uint16_t sdts_idx_id(const sdtsidxrec_t *r, int32_t i)
{
    return (uint16_t)(r->ids[2 * i] | r->ids[2 * i + 1] << 8);
}

/* ---- faults ---- */

/* Writes the fault line of a file to the engine log at warning level:
 *   [cls:op:item][path][code:errno]message[ remove file.][(system error)]
 * cls "ACC" (code and errno of the newest error recorded; "stat": 82016,
 * 0), "COR" (82015, or 82014 for item "wdt"), "INT" (0, 0); op "RD", "WR"
 * or "CK". With SDTS_FF_REMOVE a "COR" fault while reading or an "INT"
 * fault removes the file. Returns -1 under SDTS_FF_STOP (the code
 * recorded when it is a "COR" or "INT" fault), else 0. */
int sdts_file_error(uint32_t drv, uint32_t fflags, const char *cls, const char *op, const char *item,
                    const char *path, const char *msg);

/* The fault flags of a database's FILE_CORRUPT setting. */
uint32_t sdts_datf_fflags(const sdtsdb_t *db);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DATF_H */
