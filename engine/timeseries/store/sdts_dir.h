/*
 * sdts_dir.h - the dated directory tree of a stored database's data files:
 * walking it from a minute forwards or backwards, listing the data files
 * of a time range (narrowed by the hourly index files when a cursor asks
 * for a few columns), deleting old data by age and per save group, and
 * recognising and removing a database directory.
 *
 * Tree under DB_PATH (names of exactly these widths; anything else in the
 * tree is not ours and is left alone):
 *
 *   level  name  range        holds
 *   1      YYYY  1970..9999   month directories
 *   2      MM    01..12       day directories
 *   3      DD    01..31       hour directories
 *   4      hh    00..23       minute directories, hourly index files
 *   5      mm    00..59       data files (and ".wdt" files while written)
 *
 * Data file name (23 characters; a file being written adds ".wdt"):
 *
 *   offset  width  field
 *   0       14     YYYYMMDDhhmmss: start of the synchronisation interval
 *   14      1      '_'
 *   15      2      SYNC_PERIOD of the kind, seconds (1..60)
 *   17      1      '_'
 *   18      1      kind letter H, M or L ('I' in the hour's index files)
 *   19      4      ".sdt" save group 0, ".sda" group 1, ".sdb" group 2
 */
#ifndef SDTS_DIR_H
#define SDTS_DIR_H

#include <stdint.h>

#include "eci_ctime.h"
#include "eci_dir.h"
#include "sdts_db_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_E_DIRWALK 82001   /* the directory walk lost its place */
#define SDTS_E_CANCELED 182260 /* "Cursor search canceled '%d'." */

/* Listing modes. */
#define SDTS_LST_CURSOR 0 /* a cursor's range; the index filter applies */
#define SDTS_LST_ALL 1    /* everything, ".wdt" files too (drop) */
#define SDTS_LST_DELETE 2 /* a deletion range, ".wdt" files too */

#define SDTS_FLST_GROW 256 /* the file list grows by this many items */
#define SDTS_FLST_SEL 9    /* selections: kind index x 3 + save group */

/* One listed data file. */
typedef struct sdtsflitem {
    char *path;    /* minute directory "/" file name; owned */
    uint8_t kind;  /* 0 H, 1 M, 2 L */
    uint8_t group; /* save group 0..2 */
} sdtsflitem_t;

/* A listing, in ascending time order whatever the direction: desc only
 * makes sdts_get_next_db_flinfo read from the end. pos[k x 3 + g] counts
 * the items of the list already passed by that selection's reader. */
typedef struct sdtsflst {
    int32_t desc;
    int32_t capa;
    int32_t cnt;
    int32_t pos[SDTS_FLST_SEL];
    sdtsflitem_t *items;
} sdtsflst_t;

/* The columns a cursor wants from each selection (kind index x 3 + save
 * group): COL_CIDs, or column indexes for columns without one. A file of
 * a selection with ids is listed only when its index record names one of
 * them; a selection without ids is not narrowed. */
typedef struct sdtsidxflt {
    uint16_t cnt[SDTS_FLST_SEL];
    const uint16_t *ids[SDTS_FLST_SEL];
} sdtsidxflt_t;

/* The cancel check point of a listing: the cursor it runs for keeps this
 * record and marks it from another thread; the listing looks at the mark
 * after every minute directory and fails with SDTS_E_CANCELED naming id. */
typedef struct sdtslstcancel {
    int32_t id;
    int32_t mark; /* read and written atomically */
} sdtslstcancel_t;

/* One index record of an hourly index file, kept for a listing. */
typedef struct sdtsidxitem {
    uint64_t start;   /* interval start of the data file, s */
    uint8_t period;
    uint8_t kind;
    char name[24];    /* the data file's 23-character name */
    uint16_t cnt;
    uint16_t *ids;    /* sorted ascending, no duplicates after the merge */
} sdtsidxitem_t;

typedef struct sdtsidxvec {
    int32_t cnt;
    int32_t capa;     /* grows by 512 */
    sdtsidxitem_t *items;
} sdtsidxvec_t;

/* A directory walk standing on one minute directory. */
typedef struct sdtsdirs {
    uint32_t drv;
    uint32_t fflags;             /* file fault flags, for the index files */
    int desc;
    char *base;                  /* DB_PATH */
    ecidirslst_t *lv[5];         /* sorted entries per level; pos = next to try */
    int32_t comp[5];             /* the component each open level stands on */
    int nlv;                     /* levels open */
    char path[1024];             /* DB_PATH/YYYY/MM/DD/hh/mm of the current minute */
    sdtsidxvec_t idx[3];         /* index items per save group */
} sdtsdirs_t;

/* ---- the listing ---- */

/* Lists the data files of [from, to] (ns; to 0: open end) whose selection
 * sel[kind x 3 + group] has bit 0 set into a new list *out. 1 with a list
 * (possibly empty), 0 when the tree holds no minute directory at or after
 * from (no list), -1 on error (SDTS_E_CANCELED, SDTS_E_DIRWALK, 1, or the
 * I/O layer's; an unreadable index file under FILE_CORRUPT=STOP). */
int sdts_get_db_file_lst(uint32_t drv, const char *dbpath, uint32_t fflags, int desc, int utc, int mode,
                         uint64_t from, uint64_t to, const uint8_t sel[SDTS_FLST_SEL],
                         const sdtsidxflt_t *flt, sdtslstcancel_t *cancel, sdtsflst_t **out);
/* The next item of that kind and save group, or null at the end. */
sdtsflitem_t *sdts_get_next_db_flinfo(sdtsflst_t *lst, int kind, int group);
/* Frees the paths, the items and the list; null is ignored. */
void sdts_free_db_file_lst(sdtsflst_t *lst);

/* ---- the database directory ---- */

/* 0 when path is not a directory, 1 when it holds "system.dic", else -1
 * with SDTS_E_NOTDBDIR. */
int sdts_check_db_dir(uint32_t drv, const char *path);
/* Reports every ".wdt" file of the newest minute directory as an
 * interrupted write (removed under FILE_CORRUPT=REMOVE); -1 when the
 * fault flags hold STOP and such a file exists, or the tree is unreadable. */
int sdts_check_last_dir(uint32_t drv, const char *dbpath, uint32_t fflags);
/* Start of the oldest minute directory in ns (1 when that is 0), or the
 * last ns of the newest one; 0 when the tree has none (the error record
 * cleared). */
uint64_t sdts_get_edge_min(uint32_t drv, const char *dbpath, int newest, int utc);
/* Earliest and latest time of the tree: 1 when it holds a minute
 * directory, 0 when not. */
int sdts_get_file_st_et(sdtsdb_t *db, uint64_t *st, uint64_t *et);
/* Removes the data and index files, the emptied directories, the
 * database's workspaces and the directory itself when nothing else is
 * left in it. */
int sdts_remove_db_dir(uint32_t drv, const char *dbpath);

/* ---- deletion of old data ---- */

/* Deletes the data files of every kind and save group before upto (s, a
 * whole minute), at most limit files when limit > 0. */
int sdts_delete_db_dir(uint32_t drv, const char *dbpath, int utc, int64_t upto, int32_t limit);
/* Per save group g with upto[g] > 0: deletes its files from prog[g] up to
 * upto[g]; limit caps the removals of the call over all groups. prog[g]
 * becomes upto[g] when the group is done, the stopped file's minute when
 * the limit stopped it, or the minute of the first file that could not be
 * removed, whichever is earliest, so that the next call tries it again. */
int sdts_delete_db_group(uint32_t drv, const char *dbpath, int utc, const int64_t upto[3], int64_t prog[3],
                         int32_t limit);

/* ---- the walk and removal steps ---- */

/* Opens a walk on the first minute directory at or after target (at or
 * before with desc): 1 with *out, 0 when there is none, -1 on error. */
int open_dirs_search(uint32_t drv, const char *dbpath, uint32_t fflags, const ecictime_t *target, int desc,
                     sdtsdirs_t **out);
/* Moves the walk to the next minute directory in its direction: 1, 0 at
 * the end, -1 on error. */
int next_dirs(sdtsdirs_t *w);
/* Builds w->path from the open levels; -1 with SDTS_E_DIRWALK when it
 * does not fit. */
int create_dirs_path(sdtsdirs_t *w);
/* The calendar time of the minute the walk stands on (seconds 0). */
void get_dirs_ctime(const sdtsdirs_t *w, ecictime_t *out);
/* The component value of name at level 1..5, or -1 when it is none. */
int32_t check_dirname(const char *name, int level);
/* YYYY x 10^8 + MM x 10^6 + DD x 10^4 + hh x 100 + mm, with only the
 * terms of levels 1..level. */
int64_t cvt_ctime_integer(const ecictime_t *t, int level);
void close_dirs(sdtsdirs_t *w);
/* Removes the emptied minute, hour, day, month and year directories of
 * the first handled items of lst (hour directories left with only index
 * files lose those too); in SDTS_LST_ALL mode then the database's files,
 * and the directory when nothing else is left. */
int remove_dirs(uint32_t drv, const char *dbpath, const sdtsflst_t *lst, int mode, int32_t handled);
/* Deletes the files of sel in [from, to] (s): 0 with *stop the minute of
 * the file where limit stopped it (-1 when it did not stop) and *failed
 * the minute of the first file that could not be removed (-1: none);
 * -1 on error. */
int delete_db_dir(uint32_t drv, const char *dbpath, int utc, const uint8_t sel[SDTS_FLST_SEL], int64_t from,
                  int64_t to, int32_t limit, int64_t *stop, int64_t *failed);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DIR_H */
