/*
 * sdts_cfb.h - reading a cursor's columns back from the data files, and
 * merging what the files hold with what is still in memory.
 *
 * The reader holds the list of data files of its range (sdts_dir.h) and,
 * per column, a buffer of decoded samples that it refills a few files at
 * a time (CUR_READ_FILE per refill, one file read serves every column of
 * its kind and save group); it never loads whole ranges. H and M samples
 * are buffered as values with a list of rate segments that gives their
 * times; L samples keep their own times.
 *
 * Buffered sample records (D = DATA_SIZE; boolean M one byte per element):
 *
 *   kind        OFFSET  SIZE  DESCRIPTION
 *   H, M        0       D     value; time from its rate segment
 *   L fixed     0       8     u64 timestamp ns
 *               8       D     value
 *   L variable  0       8     u64 timestamp ns
 *               8       2     u16 value length n
 *               10      n     value bytes
 *
 * Buffer states of one column (n = samples buffered and not consumed):
 *
 *   empty, group open --ref_cf_dat: read_cf_group--> filled (n > 0)
 *   filled --sdts_get_cfb_dat / sdts_skip_cfb_dat--> filled or empty
 *   empty, group finished: sdts_get_cfb_dat gives 5 when the column had
 *   stored samples before, else 0
 *
 * A descending reader buffers newest first: the files from the newest
 * back, a file's entries and each entry's samples in reverse.
 */
#ifndef SDTS_CFB_H
#define SDTS_CFB_H

#include <stdint.h>

#include "sdts_cur.h"
#include "sdts_datf.h"
#include "sdts_dir.h"
#include "sdts_get_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cursor flags the merge follows (SDTS_CUR_MEMDAT, SDTS_CUR_PERSDAT,
 * SDTS_CUR_DESC) are those of the public cursor header. */

/* The times of a run of buffered H or M samples: sample j of the run
 * (0 = the first buffered) has the time start + floor((first + j) x
 * period), descending start + floor((first - j) x period). */
typedef struct sdtscfbseg {
    double rate;
    double period;   /* ns per sample */
    uint64_t start;  /* ns: the clock's or history entry's start */
    uint64_t first;  /* 0-based number from start of the run's first sample */
    int64_t count;   /* samples of the run in the buffer */
} sdtscfbseg_t;

/* One cursor column's stored-data buffer. */
typedef struct sdtscfbcol {
    sdtscol_t *col;
    int32_t sel;        /* kind index x 3 + save group */
    int32_t rec;        /* bytes per H, M or L fixed sample; 0 for L variable */
    uint8_t *buf;
    int64_t cap;        /* bytes allocated */
    int64_t len;        /* bytes buffered */
    int64_t off;        /* bytes consumed */
    int64_t n;          /* samples buffered and not consumed */
    sdtscfbseg_t *segs; /* H, M */
    int32_t nseg;
    int32_t segcap;     /* starts at 5, grows by 6 */
    int32_t seg0;       /* first segment not used up */
    int64_t seg_used;   /* samples of segs[seg0] consumed */
    int32_t got;        /* 1 once stored samples were handed out */
    struct sdbirbuf *rbuf; /* DB_IF databases: the back end's read buffer */
} sdtscfbcol_t;

/* The stored-data reader of a cursor. */
typedef struct sdtscfb {
    sdtsdb_t *db;
    sdtsflst_t *lst;    /* null when the tree holds nothing of the range */
    int32_t desc;
    uint64_t begin, end;
    int32_t per_refill; /* files per refill: CUR_READ_FILE, at least 1 */
    uint32_t fflags;    /* FILE_CORRUPT as fault flags */
    uint8_t done[SDTS_FLST_SEL]; /* 1: the selection has no further file */
    int32_t ncols;
    sdtscfbcol_t *cols;
} sdtscfb_t;

/* Opens a reader of [begin, end] (end 0: open) over the columns of a
 * database with file storage or a DB_IF back end (a read buffer per
 * column, no file list); 182224 without storage. flt (or null)
 * narrows the listing of the data files by the hourly index files; the
 * listing looks at cancel (or null) after every minute directory and
 * fails with 182260 once it is marked. 0 or -1. */
int sdts_cfb_open(sdtsdb_t *db, sdtscol_t *const *cols, int32_t ncols, uint64_t begin, uint64_t end, int desc,
                  const sdtsidxflt_t *flt, sdtslstcancel_t *cancel, sdtscfb_t **out);
void sdts_cfb_close(sdtscfb_t *r);
/* The column record of col, or null. */
sdtscfbcol_t *sdts_cfb_col(sdtscfb_t *r, const sdtscol_t *col);

/* Reads up to nfiles further files of the selection kind x 3 + group
 * into the buffers of its columns: 1, 0 when the selection has no
 * further file (marked finished), -1 on error (memory, a file fault
 * under FILE_CORRUPT=STOP, damaged coded data). */
int read_cf_group(sdtscfb_t *r, int kind, int group, int32_t nfiles);
/* Refills the column's buffer when it is used up: 1 with samples
 * buffered, 0 when its selection is finished, -1 on error. */
int ref_cf_dat(sdtscfb_t *r, sdtscfbcol_t *cc);

/* Copies the next buffered samples, at most room and no later than limit
 * (ascending only), into buf (size bytes) in the layout of a memory block
 * (sdts_get_int.h): H and M values of one rate segment (the rate and the
 * first time in *rate), L fixed records, one L variable record per call.
 * *last the time of the last one copied. 1 (count 0 when the next sample
 * lies beyond limit), 5 when the files are exhausted after stored samples
 * were handed out, 0 when there were none; -1 with 182204 when not even
 * one sample fits, 82013 when the segments do not add up. */
int sdts_get_cfb_dat(sdtscfb_t *r, sdtscfbcol_t *cc, uint64_t limit, int32_t room, void *buf, int64_t size,
                     int32_t *count, sdtsrdrate_t *rate, uint64_t *last);
/* Consumes the buffered samples later than t (a descending read starting
 * below t): 1 when samples remain, else 5 or 0 as above. */
int sdts_skip_cfb_dat(sdtscfb_t *r, sdtscfbcol_t *cc, uint64_t t);

/* Stored data of a cursor column: through the reader, positioned past
 * the samples later than skip_to when skip is set. 182224 without
 * storage; 82018 for a positioning call without a reader (no range). */
int get_pers_dat(sdtsdb_t *db, int flags, sdtscfb_t *r, sdtscfbcol_t *cc, int skip, uint64_t skip_to,
                 uint64_t limit, int32_t room, void *buf, int64_t size, int32_t *count, sdtsrdrate_t *rate,
                 uint64_t *last);

/* The next run of a column's samples for a cursor or a continued read,
 * from memory and storage as the flags say (SDTS_CUR_PERSDAT,
 * SDTS_CUR_MEMDAT, SDTS_CUR_DESC), in the layout of a memory block; the
 * position record rd keeps the source between calls (zeroed before the
 * first). Status: SDTS_BLK_MORE, _NEWSEG, _NEWRATE when more follows;
 * _MEMEND when the range is read; _FINISHED or 0 at the end of stored
 * data; -1 on error. */
int sdts_get_col_fmd(sdtsdb_t *db, sdtscol_t *col, int flags, uint64_t begin, uint64_t end, int32_t room,
                     sdtsrdpos_t *rd, sdtsrdrate_t *rate, void *buf, int64_t size, int32_t *count, sdtscfb_t *r,
                     sdtscfbcol_t *cc);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_CFB_H */
