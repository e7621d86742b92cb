/*
 * eci_blk.h - block files and the block manager.
 *
 * The block manager ecibm_t owns the files of one database: the data file
 * (storage area 0) and beside it either the transaction file or the WAL
 * file (storage area 1), plus the WAL map file. Every file is an array of
 * blocks of the database's block size, reached by block number through the
 * I/O layer; block 0 of the data file and of the journal is a header that
 * starts with the magic "MDC". Block 1 of the data file carries the
 * byte-range locks, so database pages start at block 2.
 *
 * The header's byte layout is documented beside its encoder in
 * engine/storage/file/blk_bm_hdr.cpp; the offsets below name its fields.
 *
 * Results: 0, a count or a handle on success; -1 or null (block numbers: 0)
 * after recording an error in the calling thread's error record.
 *
 * Concurrency: a block manager has no lock of its own. File operations are
 * serialised by the I/O resource's mutex; the counters and the header image
 * are guarded by the owning storage manager's mutex (its callers hold it).
 */
#ifndef ECI_BLK_H
#define ECI_BLK_H

#include <stdint.h>

#include "eci_ctime.h"
#include "eci_io.h"
#include "eci_wkspar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------- */

/* Storage areas. */
#define ECI_BM_AREA_DAT 0
#define ECI_BM_AREA_TRN 1
#define ECI_BM_AREA_COUNT 2

/* Database types (header byte 13, argument of eci_bm_create). */
#define ECI_BM_DBTYPE_REGULAR 0
#define ECI_BM_DBTYPE_TEMP 1

/* Values this engine writes. */
#define ECI_BM_MAGIC "MDC"
#define ECI_BM_FORMAT 2
#define ECI_BM_VERSION 5
#define ECI_BM_MINOR 0

/* Bit 0 of a part state: the part must not be used (a data file so marked
 * is refused; set on the journal by eci_bm_trn_drop_raw). */
#define ECI_BM_PSTAT_MARK 0x1

/* Bytes of the header shared by both files and kept as the image. */
#define ECI_BM_IMAGE_SIZE 220
/* Bytes of the header's transaction section (journal only). */
#define ECI_BM_TRN_SECT_SIZE 80
/* The first block the page layer may hand out in the data file. */
#define ECI_BM_FIRST_PAGE 2
/* Smallest scratch block the block manager allocates. */
#define ECI_BM_MIN_SCRATCH 512

/* Header field offsets. Common part (kept in the image): */
#define ECI_BMH_MAGIC 0      /* 4: "MDC" and a NUL */
#define ECI_BMH_ENDIAN 4     /* 1: 0 little-endian */
#define ECI_BMH_FORMAT 5     /* 1 */
#define ECI_BMH_VERSION 6    /* 1 */
#define ECI_BMH_UTYPE 7      /* 1 */
#define ECI_BMH_STYPE 8      /* 1 */
#define ECI_BMH_MTYPE 9      /* 1 */
#define ECI_BMH_LANG 10      /* 1 */
#define ECI_BMH_CRYPT 12     /* 1: 0; anything else is refused (120107) */
#define ECI_BMH_DBTYPE 13    /* 1 */
#define ECI_BMH_MINOR 14     /* 1 */
#define ECI_BMH_APPVER 16    /* 4: major, minor, revision, 0 */
#define ECI_BMH_BLKSZ 20     /* 4, signed */
#define ECI_BMH_SIZE_DAT 24  /* 4: size limit in blocks, 0 none */
#define ECI_BMH_SIZE_TRN 28  /* 4 */
#define ECI_BMH_END_DAT 36   /* 4: blocks the file was sized to */
#define ECI_BMH_END_TRN 40   /* 4 */
#define ECI_BMH_BYTE80 80    /* 1: 0; anything else is refused (120112) */
#define ECI_BMH_CHK_CRC 208  /* 1 */
#define ECI_BMH_CHK_PREV 209 /* 1 */
#define ECI_BMH_WAL 210      /* 1 */
#define ECI_BMH_CHK_SIZE 212 /* 4: check-point size in MiB */
#define ECI_BMH_CARRIED 216  /* 4: carried unchanged */
/* Area part: */
#define ECI_BMH_PART 220     /* 4: 0 data file, 1 journal */
#define ECI_BMH_PSTAT 224    /* 4 */
#define ECI_BMH_BCNT 228     /* 4 */
#define ECI_BMH_FCNT 232     /* 4 */
#define ECI_BMH_FLST 236     /* 4 */
#define ECI_BMH_UCNT 244     /* 8 */
/* Data file only: */
#define ECI_BMH_IID 252      /* 8: creation time, microseconds since 1970 */
#define ECI_BMH_LCT 260      /* 8: prepare time of the last applied transaction */
/* Journal only: */
#define ECI_BMH_TRN_SECT 252 /* 80: the transaction section */
#define ECI_BMH_TRN_BEFORE_TAG 332 /* WAL: "PREV" when the section before the newest commit follows */
#define ECI_BMH_TRN_BEFORE 336     /* 80: that section */

/* Error codes. */
#define ECI_BM_E_MEMORY 1
#define ECI_BM_E_ARG 20001
#define ECI_BM_E_NOTOPEN 20002
#define ECI_BM_E_MAGIC 20003
#define ECI_BM_E_VERSION 20004
#define ECI_BM_E_UTYPE 20005
#define ECI_BM_E_CREATE 20007
#define ECI_BM_E_OPEN 20008
#define ECI_BM_E_HDR_WRITE 20009
#define ECI_BM_E_HDR_READ 20010
#define ECI_BM_E_READ 20011
#define ECI_BM_E_WRITE 20012
#define ECI_BM_E_STYPE 20013
#define ECI_BM_E_BLKSZ 20014
#define ECI_BM_E_FORMAT 20019
#define ECI_BM_E_ENDIAN 20020
#define ECI_BM_E_CRC 20021
#define ECI_BM_E_NONAME 112001
#define ECI_BM_E_SIZE_DAT 112006
#define ECI_BM_E_SIZE_TRN 112007
#define ECI_BM_E_BLKSZ_PAR 112009
#define ECI_BM_E_DRV 112016
#define ECI_BM_E_SUFFIX 112019
#define ECI_BM_E_STYPE_PAR 112020
#define ECI_BM_E_WAL_PREV 112021
#define ECI_BM_E_EXISTS 120101
#define ECI_BM_E_MISSING 120102
#define ECI_BM_E_RANGE 120105
#define ECI_BM_E_MARKED 120106
#define ECI_BM_E_CRYPT 120107
#define ECI_BM_E_LANG 120111
#define ECI_BM_E_BYTE80 120112
#define ECI_BM_E_NOLIMIT 120113

/* Flag bits of eci_bm_debug. */
#define ECI_BM_DEBUG_FREELIST 0x1

/* ---- Records ---------------------------------------------------------- */

/* Block counters of one area (or of one transaction level): blocks 1..bcnt
 * exist; fcnt of them are on the free list that starts at flst (0 none);
 * each free block holds the next one's number in its first 4 bytes. */
typedef struct ecibcnt {
    uint32_t bcnt;
    uint32_t fcnt;
    uint32_t flst;
} ecibcnt_t;

/* The journal header's transaction section (bytes 252 to 331), decoded.
 * The same 80 bytes are carried by commit blocks and the WAL map. */
typedef struct ecibmtrn {
    int64_t tr_serial;      /* update count at the last prepare / commit */
    int32_t tr_ccnt;        /* commits since the journal was emptied */
    uint8_t tr_tstat;       /* 'W' once a commit block is written, else 0 */
    uint8_t tr_wsync;       /* 'S' when a WAL check-point is due, else 0 */
    ecictime_t tr_ctime;    /* commit time */
    uint32_t tr_pos;        /* byte offset of the last commit block */
    uint32_t tr_sz;         /* its length */
    uint32_t tr_bno;        /* its block number */
    uint32_t tr_map_crc;    /* WAL map header CRC after the last commit */
    uint32_t tr_map_size;   /* WAL map mapped length after the last commit */
    uint32_t tr_map_cnt;    /* WAL map entries after the last commit */
    int64_t tr_iid;         /* data file iid at prepare */
    int64_t tr_lct;         /* data file lct at prepare */
    int64_t tr_ptime;       /* prepare time, microseconds since 1970 */
} ecibmtrn_t;

struct ecimap; /* the open WAL map, eci_map.h */

/* One database's block files. */
typedef struct ecibm {
    uint8_t bm_image[ECI_BM_IMAGE_SIZE]; /* header bytes 0..219, as on disk */
    int64_t bm_iid;                      /* data file creation time */
    int64_t bm_lct;                      /* last applied transaction's prepare time */
    int32_t bm_part[ECI_BM_AREA_COUNT];  /* part number found in each header */
    uint32_t bm_pstat[ECI_BM_AREA_COUNT];
    ecibcnt_t bm_cnt[ECI_BM_AREA_COUNT];
    int64_t bm_ucnt[ECI_BM_AREA_COUNT];  /* update count */
    ecibmtrn_t bm_trn;                   /* the journal's transaction section */
    eciwkspar_t *bm_par;                 /* not owned */
    eciio_t *bm_io[ECI_BM_AREA_COUNT];   /* null while the area is closed */
    char *bm_tmppath;                    /* owned; temporary storage's file name */
    struct ecimap *bm_map;               /* owned; WAL map, null when not open */
    eciiores_t *bm_res;                  /* owned */
    int32_t bm_hdr_loaded;               /* 1 once the data header filled the image */
    /* Sticky write failure per area: after a block or header write or a
     * flush failed, the file's contents on disk are unknown, so every later
     * write and flush of that area fails with this code until the database
     * is closed and recovered. 0 while none failed. */
    int32_t bm_failed[ECI_BM_AREA_COUNT];
    /* Raised by every write, truncation, creation, opening and closing of
     * a file of this database through this block manager: a check of the
     * files made at one value still describes them at the same value as
     * long as the caller's lock keeps other processes from writing. */
    uint64_t bm_wseq;
    /* The WAL's size in bytes as the last WAL check found it, -1 when it
     * found no WAL open (eci_bm_trn_wal_check). */
    int64_t bm_trn_seen;
    /* The journal's length in bytes while this process is its only
     * possible writer (eci_bm_trn_len_trust), so that appending to it
     * needs no size call. Bits 0 to 39: 0 not trusted, 1 trusted but not
     * yet asked, n + 2 the length n; the bits above count the changes of
     * trust, so a size asked in one spell of trust is never stored in the
     * next. Read and changed atomically: the lock manager changes the
     * trust under its own mutex, the block manager's callers under theirs. */
    uint64_t bm_trn_len;
    /* The transaction section as it was before the newest commit, written
     * into the journal header beside the current one (bytes 332 to 415,
     * after a tag). A commit's records and its header reach the disk under
     * one flush, so after a power loss the header may name a commit that
     * is not whole: warm restart then discards it (transaction file) or
     * goes back to this section (WAL). bm_trn_before_ok is 0 when the
     * header carries none. */
    ecibmtrn_t bm_trn_before;
    int32_t bm_trn_before_ok;
    /* What a power loss may show of the journal blocks written since its
     * last flush. Each of them must read, after one, as its last write or
     * as nothing (zeros, or past the end), or warm restart cannot tell a
     * commit cut short from one damaged later. A block written over since
     * the flush (written twice, or held earlier content on disk: below
     * bm_trn_synced_end, or behind a truncation) may show its older bytes
     * instead: bm_trn_rewritten is then set, and a commit's records are
     * flushed before its header, as a commit of its own. bm_trn_written_end
     * is the end of the blocks written since the flush. Journal only. */
    uint32_t bm_trn_synced_end;
    uint32_t bm_trn_written_end;
    int32_t bm_trn_rewritten;
} ecibm_t;

/* ---- Header image accessors ------------------------------------------- */

static inline uint32_t eci_bm_img_u32(const ecibm_t *bm, int off)
{
    const uint8_t *p = bm->bm_image + off;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

static inline void eci_bm_img_set_u32(ecibm_t *bm, int off, uint32_t v)
{
    uint8_t *p = bm->bm_image + off;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline int32_t eci_bm_blksz(const ecibm_t *bm)
{
    return (int32_t)eci_bm_img_u32(bm, ECI_BMH_BLKSZ);
}
/* Size limit of an area in blocks, 0 none. */
static inline uint32_t eci_bm_limit(const ecibm_t *bm, int area)
{
    return eci_bm_img_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_SIZE_DAT : ECI_BMH_SIZE_TRN);
}
/* Blocks the area's file was sized to. */
static inline uint32_t eci_bm_file_end(const ecibm_t *bm, int area)
{
    return eci_bm_img_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_END_DAT : ECI_BMH_END_TRN);
}
/* The flags in force: those of the data file's header. */
static inline int eci_bm_is_wal(const ecibm_t *bm) { return bm->bm_image[ECI_BMH_WAL] != 0; }
static inline int eci_bm_is_chk_crc(const ecibm_t *bm) { return bm->bm_image[ECI_BMH_CHK_CRC] != 0; }
static inline int eci_bm_is_chk_prev(const ecibm_t *bm) { return bm->bm_image[ECI_BMH_CHK_PREV] != 0; }
static inline int32_t eci_bm_chk_size(const ecibm_t *bm)
{
    return (int32_t)eci_bm_img_u32(bm, ECI_BMH_CHK_SIZE);
}
static inline int eci_bm_dbtype(const ecibm_t *bm) { return bm->bm_image[ECI_BMH_DBTYPE]; }
/* 1 when the area's header carries a CRC: the data file with CHECK_CRC,
 * the journal with CHECK_CRC or WAL. */
static inline int eci_bm_area_crc(const ecibm_t *bm, int area)
{
    return area == ECI_BM_AREA_DAT ? eci_bm_is_chk_crc(bm)
                                   : (eci_bm_is_chk_crc(bm) || eci_bm_is_wal(bm));
}

/* ---- Life cycle ------------------------------------------------------- */

/* Creates the data file (it must not exist) and writes its header; dbtype
 * ECI_BM_DBTYPE_REGULAR or ECI_BM_DBTYPE_TEMP. The parameters must outlive
 * the block manager. */
ecibm_t *eci_bm_create(eciwkspar_t *par, int dbtype);
/* Opens the data file and validates its header. */
ecibm_t *eci_bm_open(eciwkspar_t *par);
/* Closes the WAL map and both files and frees the record; null is
 * ignored. -1 when a close failed (the record is freed anyway). */
int eci_bm_close(ecibm_t *bm);
/* Opens the database, then removes the data file with its lock file, the
 * journal, the WAL map file and the previous transaction file. */
int eci_bm_remove(eciwkspar_t *par);

/* ---- Blocks ----------------------------------------------------------- */

int eci_bm_read(ecibm_t *bm, int area, uint32_t bno, void *buf);
int eci_bm_write(ecibm_t *bm, int area, uint32_t bno, const void *data);
/* Writes count blocks from bno on, held back to back in data, in one
 * write; a failure marks the area failed as eci_bm_write does. */
int eci_bm_write_run(ecibm_t *bm, int area, uint32_t bno, uint32_t count, const void *data);
/* Block 0 of an area, through a scratch block. */
int eci_bm_read_header(ecibm_t *bm, int area);
/* The update count the area's header on disk holds, into *out, leaving the
 * record as it is: a writer asks whether another process committed since
 * this one last read the header. Magic and (when enabled) CRC checked. */
int eci_bm_peek_ucnt(ecibm_t *bm, int area, int64_t *out);
/* The transaction section of the journal on disk, into *out, read through a
 * descriptor of its own and leaving the record as it is (a writer thread of
 * this process may be using the journal): 1 read, 0 no journal, one shorter
 * than its header or one whose header is torn, -1 on an I/O error. */
int eci_bm_trn_peek(ecibm_t *bm, ecibmtrn_t *out);
int eci_bm_write_header(ecibm_t *bm, int area);
/* 1 when bno is 0 or at or beyond a non-zero size limit, else 0. */
int eci_bm_check_range(const ecibm_t *bm, int area, uint32_t bno);
/* Raises the area's size limit to count blocks, growing the file. */
int eci_bm_ext_limit(ecibm_t *bm, int area, uint32_t count);
/* Flushes the area's file to disk when TRAN_SYNC is on. */
int eci_bm_sync(ecibm_t *bm, int area);

/* ---- Whole files ------------------------------------------------------ */

/* Copies blocks 0..bcnt of the data file into a new regular block file
 * described by par (block size taken from the source); the copy's header
 * says storage type MEMORY. For MEMORY parameters an existing copy is
 * removed first, quietly. */
int eci_bm_mmap(ecibm_t *bm, eciwkspar_t *par);
/* 1 when the parameter string names an openable data file, 0 when not, -1
 * when the string is rejected. Never reports a missing file. */
int eci_bm_chk_file(const char *pstr);
/* The resolved absolute path of the data file (no suffix for MEMORY
 * storage) as a new text from eci_g_memdrv; the open-database registry's
 * key. */
char *eci_bm_int_create_fullpath(const eciwkspar_t *par);
/* Reads the area's header into buf (size bytes, at least the block size);
 * mode 0 compares the magic, mode 1 the first 220 bytes with the image.
 * 1 when they match and the header's part number is the area with part
 * state bit 0 clear, 0 when not, -1 on failure. */
int eci_bm_int_check_header(ecibm_t *bm, int area, void *buf, int size, int mode);
/* Writes "NAME=eci_;SIZE_DAT=<ECI_SIZE_TMP>;" (the size only when the
 * setting is not empty) into buf of size bytes. 0, or -1 when it does not
 * fit. */
int eci_bm_tmp_get_pstr(char *buf, int size);
/* Dumps the block manager at buf (standard output when null) and returns
 * the new write position; flag ECI_BM_DEBUG_FREELIST walks the data free
 * list. */
char *eci_bm_debug(ecibm_t *bm, const char *title, int flags, char *buf, int size);

/* ---- Shared with the journal and WAL map modules ---------------------- */

/* 0 when the data file's bcnt (as the record holds it) is covered by the
 * data file and journal bytes of journal beside it, which is where blocks
 * 1..bcnt must lie; else -1 with 20010 "block counters beyond the files".
 * The open passes the journal file's size; warm restart passes the length
 * the journal keeps once it has done its work, before it changes a file. */
int eci_bm_int_check_bcnt(ecibm_t *bm, int64_t journal);
/* The file name of an area (0 data, 1 journal) into buf of size bytes. */
int eci_bm_int_create_path(const ecibm_t *bm, int area, char *buf, int size);
/* The previous transaction file's name: the journal's name and "_". */
int eci_bm_int_create_prev_path(const ecibm_t *bm, char *buf, int size);
/* The WAL map file's name. */
int eci_bm_int_create_map_path(const eciwkspar_t *par, char *buf, int size);
/* Creates the area's file exclusively (120101 when it exists, then 20007)
 * and keeps its descriptor in bm_io[area]. A temporary storage's file is
 * unlinked at once and its name kept. */
int eci_bm_int_create_file(ecibm_t *bm, int area);
/* Opens the area's existing file into bm_io[area]; a missing file records
 * 120102 and 20008 unless quiet is set. */
int eci_bm_int_open_file(ecibm_t *bm, int area, int quiet);
/* Closes the area's file when open. */
int eci_bm_int_close_file(ecibm_t *bm, int area);
/* Reads block 0 of the area and loads the record from it (see
 * blk_bm_hdr.cpp); verifies the CRC when the area has one. */
int eci_bm_int_read_header(ecibm_t *bm, int area);
/* Writes block 0 of the area from the record; nothing for temporary
 * storage. */
int eci_bm_int_write_header(ecibm_t *bm, int area);
/* Encodes and decodes the 80-byte transaction section. */
void eci_bm_trn_sect_encode(const ecibmtrn_t *trn, uint8_t *out);
void eci_bm_trn_sect_decode(ecibmtrn_t *trn, const uint8_t *in);
/* Size text to blocks: leading digits n, then the unit G/g, M/m, K/k,
 * S/s (sectors), B/b (blocks), anything else bytes. -1 when the number or
 * the result does not fit 32 bits. */
int64_t eci_bm_int_cnvt_bcnt(const char *text, int32_t blksz, int32_t secsz);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BLK_H */
