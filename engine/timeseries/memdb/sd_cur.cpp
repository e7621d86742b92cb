/*
 * sd_cur.cpp - cursors over the memory database's stored records, with an
 * id filter and both directions, and the print of every record.
 *
 * A cursor reads the B-tree of "sdmem" (what syncs wrote). Simple mode
 * holds the workspace's shared lock from open to close. Locking mode
 * (CUR_LOCK_WR_PRIORITY) holds it only during each move, so writers are
 * not kept waiting; when a writer committed since its last move it opens
 * again over the part of its range not yet read, positioned on the
 * current key:
 *
 *   OPEN --fetch, nothing changed--> move by one
 *   OPEN --fetch, a writer committed (another process's, as the lock
 *          reports it, or one of this process, as the update count shows)
 *          [reopen]--> new engine cursor over
 *          (current, last key at open] ascending or [first key at open,
 *          current) descending, then move by one
 *
 * The cursor record (192 bytes):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic 0x8888
 *        4     4  search operator (0 all, 105, 106, 110)
 *        8     8  handle
 *       16     8  engine cursor
 *       24    16  start and end timestamps
 *       40     4  direction state (2 ascending, 3 descending)
 *       44     4  simple flag (1 unless CUR_LOCK_WR_PRIORITY)
 *       48     8  id filter (null-terminated copy of the caller's pointers)
 *       56     4  id count
 *       60     4  key size
 *       64    20  start key (start timestamp, the rest zero)
 *       84    20  end key (end timestamp, then 0xFF bytes)
 *      104    16  range key pointers
 *      120     8  the workspace's update count at the last move
 *      128    20  first key at open
 *      148    20  current key
 *      168    20  last key at open
 *      188     4  flags: 1 a current key, 2 the range holds records
 */
#include <stdio.h>

#include "egi.h"
#include "sd_mem_int.h"

using sdts::fail;

struct sdmemcur {
    int32_t mc_magic;
    int32_t mc_op;
    eciwks_t *mc_db;
    ecicur_t *mc_cur;
    uint64_t mc_start, mc_end;
    int32_t mc_dir;
    int32_t mc_simple;
    const void **mc_ids;
    int32_t mc_idcount;
    int32_t mc_ksize;
    uint8_t mc_skey[20];
    uint8_t mc_ekey[20];
    const void *mc_range[2];
    int64_t mc_seen;
    uint8_t mc_first[20];
    uint8_t mc_curkey[20];
    uint8_t mc_last[20];
    int32_t mc_flags;
};
static_assert(sizeof(sdmemcur) == 192, "the memory-database cursor is 192 bytes");

namespace {

constexpr int kMaxIds = 128;
constexpr int32_t kFlagCurrent = 1, kFlagRange = 2;
constexpr int kOpAll = 0;

bool is_cursor(const sdmemcur_t *c) { return c != nullptr && c->mc_magic == SD_MEM_CUR_MAGIC && c->mc_cur != nullptr; }

/* An engine cursor over op's range, run and placed before its first (or
 * after its last) record. lockmode 1 holds the shared lock until close. */
ecicur_t *open_engine(sdmemcur_t *c, int op, const void *a, const void *b, int lockmode)
{
    const void *keys[3] = {a, b, nullptr};
    ecicur_t *cur = op == kOpAll ? egi_pre_all_ext(c->mc_db, SD_MEM_IDX, lockmode)
                                 : egi_pre_mtc_ext(c->mc_db, SD_MEM_IDX, op, keys, lockmode);
    if (cur == nullptr) return nullptr;
    if (egi_exe_cur(cur) != 0 || egi_mov_cur(cur, c->mc_dir) < 0) {
        egi_cls_cur(cur);
        return nullptr;
    }
    return cur;
}

/* The first and last keys of the range as it is now (locking mode). */
int note_ends(sdmemcur_t *c)
{
    const int size = c->mc_ksize;
    int r = egi_mov_cur(c->mc_cur, 2) < 0 ? -1 : egi_mov_cur(c->mc_cur, 0);
    if (r == 1) r = egi_get_key(c->mc_cur, c->mc_first, size) == 0 ? 1 : -1;
    if (r == 1 && egi_mov_cur(c->mc_cur, 3) >= 0 && egi_mov_cur(c->mc_cur, 1) == 1)
        r = egi_get_key(c->mc_cur, c->mc_last, size) == 0 ? 1 : -1;
    if (r < 0) return -1;
    if (r == 1) c->mc_flags |= kFlagRange;
    return egi_mov_cur(c->mc_cur, c->mc_dir) < 0 ? -1 : 0;
}

/* Opens again over the part not yet read and steps onto the current key
 * when it is still there (locking mode, under the shared lock). */
int reopen(sdmemcur_t *c)
{
    egi_cls_cur(c->mc_cur);
    c->mc_cur = nullptr;
    if (!(c->mc_flags & kFlagRange)) {
        c->mc_cur = open_engine(c, c->mc_op, c->mc_range[0], c->mc_range[1], 0);
        return c->mc_cur != nullptr ? 0 : -1;
    }
    const bool asc = c->mc_dir == 2;
    const void *from = (c->mc_flags & kFlagCurrent) ? c->mc_curkey : c->mc_first;
    const void *to = (c->mc_flags & kFlagCurrent) ? c->mc_curkey : c->mc_last;
    c->mc_cur = asc ? open_engine(c, ECI_CUR_OP_BETWEEN, from, c->mc_last, 0)
                    : open_engine(c, ECI_CUR_OP_BETWEEN, c->mc_first, to, 0);
    if (c->mc_cur == nullptr) return -1;
    if (!(c->mc_flags & kFlagCurrent)) return 0;
    /* The current key comes first in the new range when it is still
     * stored: step onto it, so that the next move leaves it. */
    int r = egi_mov_cur(c->mc_cur, asc ? 0 : 1);
    if (r < 0) return -1;
    uint8_t k[20];
    if (r == 1 && (egi_get_key(c->mc_cur, k, c->mc_ksize) != 0 ||
                   memcmp(k, c->mc_curkey, (size_t)c->mc_ksize) != 0))
        r = egi_mov_cur(c->mc_cur, c->mc_dir) < 0 ? -1 : 0;
    return r < 0 ? -1 : 0;
}

/* One move in the cursor's direction: 1, 0 at the end, -1. */
int move(sdmemcur_t *c)
{
    const int way = c->mc_dir == 2 ? 0 : 1;
    if (c->mc_simple) return egi_mov_cur(c->mc_cur, way);
    int changed = 0;
    if (egi_set_lck(c->mc_db, EGI_LCK_SHARED, 1, &changed) != 0) return -1;
    /* A writer of this process changes the tree under the engine cursor
     * without the lock telling: the update count does. */
    const int64_t seen = eci_stm_update_count(c->mc_db->wk_stm);
    if (seen != c->mc_seen) changed = 1;
    c->mc_seen = seen;
    int r = changed ? reopen(c) : 0;
    if (r == 0) r = egi_mov_cur(c->mc_cur, way);
    egi_clr_lck(c->mc_db, EGI_LCK_SHARED);
    return r;
}

bool id_matches(const sdmemcur_t *c, const uint8_t *key)
{
    const size_t n = (size_t)(c->mc_ksize - 8);
    for (int i = 0; i < c->mc_idcount; i++)
        if (memcmp(key + 8, c->mc_ids[i], n) == 0) return true;
    return false;
}

void free_cursor(sdmemcur_t *c)
{
    if (c->mc_cur != nullptr) egi_cls_cur(c->mc_cur);
    sdts::mfree(c->mc_ids);
    c->mc_magic = 0;
    eci_g_memdrv.mem_free(c);
}

} // namespace

extern "C" {

sdmemcur_t *sd_open_cur_int(eciwks_t *db, uint64_t start, uint64_t end, const void *const *ids,
                            int idcount, int direction)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr) return nullptr;
    if (idcount < 0 || idcount > kMaxIds || (idcount > 0 && ids == nullptr)) {
        fail(SD_E_IDS);
        return nullptr;
    }
    for (int i = 0; i < idcount; i++)
        if (ids[i] == nullptr) {
            fail(SD_E_IDS);
            return nullptr;
        }
    if (direction != 0 && direction != 1) {
        fail(SD_E_DIRECTION);
        return nullptr;
    }
    if (sdmem::window_of(db, rec) == nullptr) return nullptr;
    const int32_t ksize = sdmem::key_size(db);
    if (ksize < 8 || ksize > 17) {
        fail(SD_E_NOWIN);
        return nullptr;
    }
    sdmemcur_t *c = static_cast<sdmemcur_t *>(sdts::zalloc(sizeof(sdmemcur_t)));
    if (c == nullptr) return nullptr;
    c->mc_magic = SD_MEM_CUR_MAGIC;
    c->mc_db = db;
    c->mc_start = start;
    c->mc_end = end;
    c->mc_dir = direction == 0 ? 2 : 3;
    c->mc_simple = (rec->sr_opts & SD_MEM_OPT_WRPRIO) ? 0 : 1;
    c->mc_ksize = ksize;
    c->mc_idcount = idcount;
    if (idcount > 0) {
        c->mc_ids = static_cast<const void **>(sdts::zalloc(sizeof(void *) * (uint64_t)(idcount + 1)));
        if (c->mc_ids == nullptr) {
            free_cursor(c);
            return nullptr;
        }
        memcpy(c->mc_ids, ids, sizeof(void *) * (size_t)idcount);
    }
    memcpy(c->mc_skey, &start, 8);
    memcpy(c->mc_ekey, &end, 8);
    memset(c->mc_ekey + 8, 0xFF, (size_t)(ksize - 8));
    if (start != 0 && end != 0) {
        c->mc_op = ECI_CUR_OP_BETWEEN;
        c->mc_range[0] = c->mc_skey;
        c->mc_range[1] = c->mc_ekey;
    } else if (start != 0) {
        c->mc_op = ECI_CUR_OP_GE;
        c->mc_range[0] = c->mc_skey;
    } else if (end != 0) {
        c->mc_op = ECI_CUR_OP_LE;
        c->mc_range[0] = c->mc_ekey;
    } else {
        c->mc_op = kOpAll;
    }
    if (c->mc_simple) {
        c->mc_cur = open_engine(c, c->mc_op, c->mc_range[0], c->mc_range[1], 1);
    } else {
        int changed = 0;
        if (egi_set_lck(db, EGI_LCK_SHARED, 1, &changed) == 0) {
            c->mc_seen = eci_stm_update_count(db->wk_stm);
            c->mc_cur = open_engine(c, c->mc_op, c->mc_range[0], c->mc_range[1], 0);
            if (c->mc_cur != nullptr && note_ends(c) != 0) {
                egi_cls_cur(c->mc_cur);
                c->mc_cur = nullptr;
            }
            egi_clr_lck(db, EGI_LCK_SHARED);
        }
    }
    if (c->mc_cur == nullptr) {
        free_cursor(c);
        return nullptr;
    }
    return c;
}

sdmemcur_t *sd_open_cur(eciwks_t *db, uint64_t start, uint64_t end, const void *const *ids,
                        int idcount, int direction)
{
    sdts::enter();
    return sdts::leave(sd_open_cur_int(db, start, end, ids, idcount, direction), (sdmemcur_t *)nullptr);
}

int sd_fetch_cur_int(sdmemcur_t *c)
{
    if (!is_cursor(c)) {
        fail(SD_E_CURSOR);
        return -1;
    }
    for (;;) {
        const int r = move(c);
        if (r <= 0) return r;
        if (egi_get_key(c->mc_cur, c->mc_curkey, c->mc_ksize) != 0) return -1;
        c->mc_flags |= kFlagCurrent;
        if (c->mc_idcount == 0 || id_matches(c, c->mc_curkey)) return 1;
    }
}

int sd_fetch_cur(sdmemcur_t *c)
{
    sdts::enter();
    return sdts::leave(sd_fetch_cur_int(c), -1);
}

int sd_get_cur_int(sdmemcur_t *c, sddat_t *dat)
{
    if (!is_cursor(c)) {
        fail(SD_E_CURSOR);
        return -1;
    }
    if (dat == nullptr) {
        fail(SD_E_NOSDAT);
        return -1;
    }
    const void *val = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c->mc_cur, &val, &len) != 0) return -1;
    if (val == nullptr) {
        fail(SD_E_NOVAL);
        return -1;
    }
    if (len < 1 || len > 256) {
        fail(SD_E_VALSIZE);
        return -1;
    }
    /* A record whose buffer is smaller than the value is refused whole:
     * writing past its capacity would overrun the caller's memory. */
    if (dat->val == nullptr || len > dat->cap) {
        fail(SD_E_SDAT_LEN);
        return -1;
    }
    if (egi_get_key(c->mc_cur, dat->key, c->mc_ksize) != 0) return -1;
    memcpy(dat->val, val, (size_t)len);
    dat->len = len;
    return 0;
}

int sd_get_cur(sdmemcur_t *c, sddat_t *dat)
{
    sdts::enter();
    return sdts::leave(sd_get_cur_int(c, dat), -1);
}

int sd_close_cur(sdmemcur_t *c)
{
    if (c != nullptr && c->mc_magic == SD_MEM_CUR_MAGIC) free_cursor(c);
    return 0;
}

int sd_select_mem_int(eciwks_t *db)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr || sdmem::window_of(db, rec) == nullptr) return -1;
    const int32_t ksize = sdmem::key_size(db);
    ecicur_t *cur = egi_pre_all(db, SD_MEM_IDX);
    if (cur == nullptr) {
        const int code = egi_get_err();
        printf("prepare cursor [errno = %d]\n", code);
        fail(code != 0 ? code : SD_E_NOWIN);
        return -1;
    }
    if (egi_exe_cur(cur) != 0) {
        const int code = egi_get_err();
        printf("execute cursor [errno = %d]\n", code);
        egi_cls_cur(cur);
        fail(code != 0 ? code : SD_E_NOWIN);
        return -1;
    }
    int n = 0, r;
    while ((r = egi_mov_cur(cur, 0)) == 1) {
        uint8_t key[24] = {0};
        const void *val = nullptr;
        int32_t len = 0;
        if (egi_get_key(cur, key, ksize) != 0 || egi_get_dat(cur, &val, &len) != 0) {
            r = -1;
            break;
        }
        uint64_t ts;
        int64_t id;
        memcpy(&ts, key, 8);
        memcpy(&id, key + 8, 8);
        char text[257];
        const int32_t shown = len < 0 ? 0 : len > 256 ? 256 : len;
        if (val != nullptr) memcpy(text, val, (size_t)shown);
        text[val != nullptr ? shown : 0] = '\0';
        printf("[%d]   key.ts: %llu key.id: %lld, dat:%s[%d]\n", ++n, (unsigned long long)ts, (long long)id, text,
               (int)len);
    }
    egi_cls_cur(cur);
    if (r < 0) return -1;
    printf("   count: %d\n", n);
    fflush(stdout);
    return 0;
}

int sd_select_mem(eciwks_t *db)
{
    sdts::enter();
    return sdts::leave(sd_select_mem_int(db), -1);
}

} // extern "C"
