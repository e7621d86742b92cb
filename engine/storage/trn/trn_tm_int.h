/*
 * trn_tm_int.h - what the transaction manager's modules share: error
 * reporting, the entry arena, level handling, the commit block reader of
 * warm restart and the recovery of a commit left in the journal.
 */
#ifndef ECI_TRN_TM_INT_H
#define ECI_TRN_TM_INT_H

#include <stdint.h>

#include "eci_bmtrn.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_tm.h"

/* Records one error and yields -1 for the caller's return. */
#define TM_ERR(code, fmt, ...) \
    (eci_error_set(nullptr, 0, (code), 0, (fmt), nullptr, 0, ##__VA_ARGS__), -1)

/* A warm restart that refuses the files: the log gets the same line as the
 * error record, since the open's caller may never look at the latter. */
#define TM_REFUSE(code, fmt, ...) \
    (eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, (fmt), ##__VA_ARGS__), TM_ERR((code), (fmt), ##__VA_ARGS__))

/* Entries per arena chunk: a transaction of a few thousand pages takes a
 * handful of allocations instead of one per page. */
#define TM_CHUNK_ITEMS 256

struct ecitmchunk {
    ecitmchunk_t *tc_next;
    int32_t tc_used;
    ecitmitem_t tc_item[TM_CHUNK_ITEMS];
};

/* ---- trn_tm.cpp ------------------------------------------------------- */

/* True when thread owns tm's transaction and its innermost level is there;
 * else records ECI_TM_E_ARG, ECI_TM_E_OWNER or ECI_TM_E_LEVEL and returns
 * false. Every call that works on a running transaction starts with it. */
bool tm_check_owner(const ecitm_t *tm, int32_t thread);
/* True unless the manager or its block files are in the failed state, in
 * which case it records ECI_TM_E_FAILED: nothing may be written until the
 * database is recovered. */
bool tm_check_not_failed(const ecitm_t *tm);

/* The owner and the depth change only on the owner's thread, but every
 * thread reads them to learn whether it is the owner: they are stored
 * atomically, and other threads load them so (eci_tm_is_owner). */
inline void tm_set_owner(ecitm_t *tm, int32_t thread) { __atomic_store_n(&tm->tm_tid, thread, __ATOMIC_RELEASE); }
inline void tm_set_depth(ecitm_t *tm, int32_t depth) { __atomic_store_n(&tm->tm_depth, depth, __ATOMIC_RELEASE); }

/* ---- trn_tm_level.cpp ------------------------------------------------- */

/* A new empty level with the given counters, or null with 1 (the caller
 * adds 22006). */
ecitmlvl_t *tm_level_new(ecitm_t *tm, const ecibcnt_t *cnt, int64_t ucnt);
/* Frees a level's buckets and record (or keeps them, cleared, for the
 * next level of its manager); its entries stay in the arena. */
void tm_level_free(ecitmlvl_t *lvl);
/* Frees the levels kept for reuse; at the manager's end. */
void tm_level_pool_free(ecitm_t *tm);
/* Frees every level and the arena; depth 0 afterwards. */
void tm_levels_free_all(ecitm_t *tm);
/* Moves the innermost level's entries into the enclosing level (an entry
 * of the same block there takes the newer journal block) with its
 * counters, frees the innermost level and lowers the depth. */
void tm_level_merge(ecitm_t *tm);
/* The level's entries, sorted by data block (unsigned), into a new array
 * from eci_g_memdrv; *out is null for a level without entries. 0, or -1
 * with 1. */
int tm_level_sorted(ecitmlvl_t *lvl, ecitrnent_t **out, int32_t *count);
/* Sorts entries by data block, unsigned. */
void tm_sort_entries(ecitrnent_t *ent, int32_t count);

/* ---- trn_tm_commit.cpp ------------------------------------------------ */

/* eci_tm_int_write_dat; *touched becomes 1 once a write to the data file
 * was attempted, so the caller knows whether the data file may hold part of
 * the commit. */
int tm_write_dat(ecibm_t *bm, ecitm_t *tm, const ecitrnent_t *ent, int32_t count,
                 const ecibcnt_t *after, int64_t ucnt_before, int64_t ptime, int *touched);
/* Discards the data cache's page of one block (22004). */
int tm_discard_dat(ecitm_t *tm, uint32_t dno);

/* ---- trn_tm_recover.cpp ----------------------------------------------- */

/* Before a new transaction: when the manager is failed or the journal
 * holds a commit the data file may not have fully taken (or, in WAL mode,
 * a WAL header and map that disagree), takes the exclusive lock and runs
 * warm restart. 0 when nothing was needed, 1 when it recovered, -1. */
int tm_recover(ecitm_t *tm, int32_t thread);
/* As tm_recover at a begin; wal_checked: the caller's update check just
 * found the WAL header and map in agreement (eci_tm_note_checked), so the
 * WAL is not looked at again. */
int tm_recover_at_begin(ecitm_t *tm, int32_t thread, bool wal_checked);
/* Makes the journal ready for the running transaction (eci_bm_trn_create,
 * which cuts a WAL back to its committed length; wal_checked as for
 * tm_recover_at_begin, with eci_bm_trn_wal_resume); 22007, or 22027 for a
 * WAL this process has not caught up with. */
int tm_journal_ready(ecitm_t *tm, bool wal_checked = false);
/* 1 when a block-file area is in the sticky failed state. */
int tm_bm_failed(const ecibm_t *bm);

/* ---- trn_tm_warm.cpp -------------------------------------------------- */

/* A list of entries that keeps the first entry seen of each data block. */
typedef struct tmcollect {
    ecitrnent_t *tc_ent;
    int32_t tc_cnt;
    int32_t tc_max;
    uint32_t *tc_slot;  /* open addressing over data blocks: index + 1, 0 empty */
    uint32_t tc_mask;
} tmcollect_t;

int tm_collect_init(tmcollect_t *c, int32_t max);
void tm_collect_free(tmcollect_t *c);

/* The commit block reader: reads the commit block at pos with its item
 * blocks, loads the image into tm->tm_img and its saved section into
 * tm->tm_saved, checks the entries, then acts by mode (ECI_TM_RD_...).
 * With ECI_TM_RD_APPLY *touched tells whether the data file was written
 * to. 0, or -1. */
int tm_read_trn_exec_cmd(ecitm_t *tm, const ecitrnpos_t *pos, tmcollect_t *list, int mode,
                         int *touched);
/* Whether the commit at pos reached the disk whole: 1 when its commit
 * block, item blocks and entries read back sound and, when it is sealed,
 * its pages match the seal; 0 when not (the reason recorded); -1 when the
 * journal could not be read or memory ran out, so nothing can be told. */
int tm_commit_whole(ecitm_t *tm, const ecitrnpos_t *pos);
/* 1 when a journal block of first..last reads as nothing, as one that a
 * power loss kept from the disk does: all zero, or past the file's end
 * when the file ends at a block's end; 0
 * when every one holds something; -1 when one could not be read. */
int tm_blocks_missing(ecibm_t *bm, uint32_t first, uint32_t last);
/* 0 when the data file's bcnt is covered by the data file and the
 * journal_keeps bytes of journal that remain once warm restart is done;
 * else -1 with 20010 recorded and logged. Called before a journal is
 * emptied or cut, so that warm restart never leaves files that the next
 * open refuses. */
int tm_warm_dat_fits(ecibm_t *bm, int64_t journal_keeps);
/* Warm restart of the two modes. */
int tm_warm_trn(ecitm_t *tm);
int tm_warm_wal(ecitm_t *tm);

#endif /* ECI_TRN_TM_INT_H */
