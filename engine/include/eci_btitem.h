/*
 * eci_btitem.h - the B-tree item kinds: how items sit inside a B-tree page
 * and the eight page operations that the tree code reaches through
 * g_bt_func, one row per item kind.
 *
 * Page layout (integers in host order):
 *
 *   OFFSET  SIZE            DESCRIPTION
 *   0       4               previous page on the same level (0 = none)
 *   4       4               next page on the same level (0 = none)
 *   8       4               rightmost child page; 0 marks a leaf
 *   12      4               item count
 *   16      block size - 16 items, back to back
 *
 * Fixed items (kind 0 pages, kind-2 inner pages), item i at 16 + i x size:
 *
 *   inner:  0  4  child page     4  K  key slot (stored key)
 *   leaf:   0  V  value part     V  K  key slot
 *
 * Variable items (leaves of kinds 1 to 3, inner pages of kinds 1 and 3):
 *
 *   0  2  total length L, these 2 bytes included
 *   inner (1, 3):  2  4  child page      6    L-6      key
 *   leaf kind 1:   2  V  value part      2+V  L-V-2    key
 *   leaf kind 2:   2  K' stored key      2+K' L-K'-2   value
 *   leaf kind 3:   2  1  n = value length + 1; 3  n-1  value; 2+n  L-n-2  key
 *
 * A value part of V bytes is one record id (group size below 2) or a
 * record-id group:
 *
 *   0  4  record-id count     4  4  list page or block
 *   8  2  list first unit    10  2  list unit count     12  G x R  slots
 *
 * Every count, length and offset read from a page is checked before use; a
 * page that does not add up is refused with ECI_BT_E_DAMAGED.
 */
#ifndef ECI_BTITEM_H
#define ECI_BTITEM_H

#include <stdint.h>

#include "eci_code.h"
#include "eci_dt.h"
#include "eci_page.h"
#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_BT_HDR_SIZE 16
#define ECI_BT_SLOTS 16
#define ECI_BT_SLOT_SIZE 256
#define ECI_BT_KEY_SIZE 2048
#define ECI_BT_BUILD_SIZE 4096
#define ECI_BT_IARR_STEP 1024
#define ECI_BT_GROUP_HDR 12

/* Item kinds, the row of g_bt_func. */
#define ECI_BT_KIND_FIX 0
#define ECI_BT_KIND_VAR 1
#define ECI_BT_KIND_FIXVAL 2
#define ECI_BT_KIND_VARVAL 3
#define ECI_BT_KIND_COUNT 4

#define ECI_BT_E_MEMORY 1      /* the offsets array could not grow */
#define ECI_BT_E_DAMAGED 32120 /* a page's count, lengths or keys do not add up */
#define ECI_BT_E_POS 32121     /* a position, item or size that does not suit the page */

typedef struct ecibt ecibt_t;
typedef struct ecibtper ecibtper_t;

/* A user comparison of two varchar keys, both copied terminated: the sign
 * of a minus b. */
typedef int (*ecibt_ucmp_fn)(const ecicodefn_t *fn, const char *a, const char *b);

/* Called by the range walk for every item read, with the item's page and
 * position and the walk's two caller values; a negative result ends the
 * walk with -1. */
typedef int (*ecibt_item_fn)(ecibt_t *bt, ecibtper_t *per, uint32_t page, int32_t pos, void *arg1,
                             void *arg2);

/* The part of an open B-tree that the item kinds read; the open of the
 * index fills it and eci_bt_item_sizes derives the sizes. */
struct ecibt {
    ecistm_t *bt_stm;      /* storage the pages live in */
    int32_t bt_group;      /* page group passed to the page layer */
    uint32_t bt_root;      /* root page, fixed for the tree's life */
    int32_t bt_kind;       /* item kind, ECI_BT_KIND_ */
    int32_t bt_blksize;    /* B */
    int32_t bt_lang;       /* workspace encoding, 0 to 4 */
    ecidt_t bt_ktype;      /* key data type */
    int32_t bt_klen;       /* declared key length (varchar) */
    int32_t bt_ridsize;    /* R */
    int32_t bt_ridtype;    /* record-id type for eci_rid_copy / eci_rid_cmp2 */
    int32_t bt_gsize;      /* G, record ids per group */
    int32_t bt_ratio;      /* split ratio in percent, 1 to 100 */
    ecibt_ucmp_fn bt_ucmp; /* user comparison or null */
    /* Derived by eci_bt_item_sizes. */
    int32_t bt_ksize;      /* K, key slot in caller's form */
    int32_t bt_dsize;      /* K', stored key length */
    int32_t bt_vsize;      /* V, value part of fixed and kind-1 leaves */
    int32_t bt_icap;       /* fixed inner capacity */
    int32_t bt_lcap;       /* fixed leaf capacity */
    /* Bulk deletions of the oldest keys tell the index's owner of each key
     * about to go (the item in the work area's buffer; a negative result
     * stops the deletion) and of how many went; either may be null. */
    int (*bt_delnotify)(void *owner, struct ecibtitem *item);
    int (*bt_delcount)(void *owner, int32_t count);
    /* A sort function with its context, called as sfn(ctx, a, b) on the
     * two terminated copies; when set it orders varchar keys instead of
     * bt_ucmp and the data type comparison. */
    int (*bt_sfn)(void *ctx, const void *a, const void *b, ...);
    void *bt_sfn_ctx;
    /* ---- The index kind's part (eci_bt.h), filled by eci_bt_open ------ */
    uint32_t bt_idxid;        /* index id, also bt_group */
    int32_t bt_subkind;       /* descriptor sub-kind */
    int32_t bt_unit;          /* U, overflow unit; 0 no record-list store */
    int32_t bt_rlkind;        /* store kind: non-zero chunked, 0 ordered */
    int32_t bt_keycols;       /* number of key columns */
    uint32_t bt_rlblock;      /* record-list store: segment or header page */
    uint32_t bt_cntpage;      /* counter page, 0 when none */
    struct ecicrl *bt_crl;    /* chunked store, or null */
    struct eciorl *bt_orl;    /* ordered store, or null */
    int32_t bt_kcount;        /* number of keys */
    struct ecibtcur *bt_scur; /* search state reused by single changes */
};

/* One item in the form callers read. */
typedef struct ecibtitem {
    int32_t it_off;     /* value part's byte offset in its page (groups) */
    uint32_t it_rcnt;   /* group: record-id count */
    uint32_t it_lpage;  /* group: list page or block */
    uint16_t it_lunit;  /* group: list first unit */
    uint16_t it_lucnt;  /* group: list unit count */
    uint8_t it_rid[ECI_BT_SLOTS][ECI_BT_SLOT_SIZE]; /* record ids, or a value */
    int32_t it_vlen;    /* value length, kinds 2 and 3 */
    uint32_t it_child;  /* inner items: child page */
    int32_t it_end;     /* 1: a search put the last item here, the key lies past it */
    uint8_t it_key[ECI_BT_KEY_SIZE]; /* key in caller's form */
} ecibtitem_t;

/* Offsets of one variable page kept in the work area: valid while the
 * page's cache buffer keeps its stamp and no buffers were freed since
 * (pg_stamp, eci_cm_buffer_epoch in eci_cache.h). */
#define ECI_BT_VSLOTS 8
typedef struct ecibtvslot {
    const uint8_t *vs_pg; /* page data, null when the slot is empty */
    uint32_t vs_stamp;    /* the buffer's stamp when built */
    uint32_t vs_used;     /* last use, for replacement */
    uint64_t vs_epoch;    /* buffer epoch when built */
    uint16_t *vs_iarr;    /* n + 1 offsets */
    int32_t vs_cap;       /* entries vs_iarr holds */
} ecibtvslot_t;

/* A private copy of one tree page, read without a pin or a cache lookup
 * while nothing in any cache changed since it was taken
 * (eci_cm_content_gen), by the thread that took it, from the storage it
 * was taken from. The view's fields are those the copy was checked
 * with. */
#define ECI_BT_SNAPS 8
typedef struct ecibtsnap {
    uint8_t *sn_pg;       /* the copy, null when never taken */
    int32_t sn_cap;       /* bytes sn_pg holds */
    uint32_t sn_bno;      /* block, 0 when the slot holds nothing */
    const void *sn_stm;   /* storage manager the block is of */
    uint64_t sn_gen;      /* eci_cm_content_gen when taken */
    int32_t sn_tid;       /* thread that took it */
    uint32_t sn_used;     /* last use, for replacement */
    uint16_t *sn_iarr;    /* variable layout: n + 1 offsets */
    int32_t sn_iarr_cap;  /* entries sn_iarr holds */
    int32_t sn_n, sn_inner, sn_fixed, sn_isz, sn_usedb; /* the checked view */
} ecibtsnap_t;

/* The leaf a scan reads from one of the work area's copies, held between
 * steps (eci_bt_tree_step) so that a step staying on it reads the next
 * item from the copy without looking for it again. It holds while
 * nothing changed in any cache since generation ls_gen, at which the copy
 * showed the block as it is, and the thread is the one that took the
 * copy: what a look-up of the copy checks. Taking any copy into the slot
 * lets go of the lease (bt_snap_take), so the slot's page stays what was
 * held. Only leaves of fixed items of one record id under an integer key
 * are held: their parts lie at fixed places with nothing in them to
 * check. */
typedef struct ecibtlease {
    const ecibtsnap_t *ls_snap; /* the slot, null when nothing is held */
    const uint8_t *ls_pg;       /* its copy of the page */
    const void *ls_stm;         /* storage manager of the block */
    uint64_t ls_gen;            /* the copy's generation */
    uint32_t ls_bno;            /* the block */
    int32_t ls_tid;             /* the thread that took the copy */
    int32_t ls_n;               /* its item count */
    int32_t ls_isz;             /* item size */
    int32_t ls_idsize;          /* record-id bytes, at the item's start */
    int32_t ls_koff;            /* key offset within the item */
    int32_t ls_ksize;           /* key bytes, 4 or 8 */
} ecibtlease_t;

/* Work area of one operation; one thread at a time. */
struct ecibtper {
    uint16_t *pe_iarr;   /* offsets of a variable page's items */
    int32_t pe_iarr_cap; /* entries pe_iarr holds */
    uint8_t pe_build[ECI_BT_BUILD_SIZE]; /* item assembly, split separator */
    /* The user comparison's copies, allocated at the first comparison and
     * grown to eci_bt_key_bytes of the tree compared: a declared length
     * counts characters, and one character takes up to six bytes. */
    char *pe_cvt1;
    char *pe_cvt2;
    int32_t pe_cvt_cap; /* bytes each copy holds */
    ecibtitem_t pe_item;
    ecibt_item_fn pe_itemfn; /* range walk's per-item callback */
    /* Offsets of the variable pages searched or stepped through last, so
     * that a cursor stepping through a page, or searches descending
     * through the same upper pages, walk each page's items once. */
    ecibtvslot_t pe_vs[ECI_BT_VSLOTS];
    uint32_t pe_vs_clock;
    /* The leaf released last by a step or a search: the next step, which
     * mostly stays on it, reads it without a pin or a cache lookup while
     * it is unchanged (eci_page_read_memo). */
    ecipagememo_t pe_leaf;
    /* The last leaf as the comparison with the largest key found it: while
     * it is unchanged, an insertion below its last key searches at once,
     * and one above it goes straight onto it when it has room. */
    ecipagememo_t pe_last;
    /* Root of the tree pe_last was found in: a reused work area may have
     * remembered another tree's last leaf. */
    uint32_t pe_last_root;
    /* Copies of the inner pages descended through and of the leaves a
     * scan reads, taken only while nothing changes between searches (a
     * loop of changes would copy pages for nothing). */
    ecibtsnap_t pe_snap[ECI_BT_SNAPS];
    uint32_t pe_snap_clock;
    int32_t pe_snap_last;  /* slot found or filled last: a scan's leaf */
    uint64_t pe_snap_seen; /* eci_cm_content_gen at the last descent */
    int32_t pe_snap_take;  /* the running descent may copy inner pages */
    int32_t pe_leaf_hits;  /* steps that read the remembered leaf since the descent */
    ecibtlease_t pe_lease; /* the leaf a scan steps through */
    int32_t pe_snap_leaf;  /* the running descent may copy its leaf too */
};

/* The kind's page operations; every one returns -1 after recording an
 * error, and releases any page it got. */
typedef struct ecibtfunc {
    /* Slot 0: first (which 0) or after-last (which 1) position of page;
     * the child to follow and whether the page is inner. 0. */
    int (*offset)(ecibt_t *bt, uint32_t page, int which, int32_t *pos, uint32_t *child,
                  int *inner);
    /* Slot 1: binary search for key (caller's form); mode 1 moves to the
     * leftmost equal key. 1 found, 0 not found. */
    int (*search)(ecibt_t *bt, uint32_t page, int mode, const void *key, ecibtitem_t *item,
                  ecibtper_t *per, int32_t *pos, uint32_t *child, int *inner);
    /* Slot 2: puts len bytes of item at pos. 0, or 1 when the page is full
     * (nothing changed). */
    int (*insert)(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t len,
                  ecibtper_t *per);
    /* Slot 3: splits page to place the item; item and *len come back as
     * the separator for the parent, so item must hold ECI_BT_BUILD_SIZE
     * bytes. 0. */
    int (*split)(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len,
                 ecibtper_t *per);
    /* Slot 4: removes the item at pos. 0, or 1 when the page was freed. */
    int (*del)(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per);
    /* Slot 5: reads item pos of the pinned page image into item; nothing
     * when the page has no items. 0. */
    int (*getitem)(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,
                   const void *image);
    /* Slot 6: hands every leaf item from (spage, spos) to (epage, epos) to
     * per->pe_itemfn; epage 0 runs to the last leaf. 0. */
    int (*cross)(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage, int32_t epos, int sinc,
                 int einc, ecibtitem_t *item, ecibtper_t *per, void *arg1, void *arg2);
    /* Slot 7: appends the dump of a page at text + at, within len bytes in
     * all; the new text position. */
    int (*debug)(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, int at,
                 int len, const void *image);
} ecibtfunc_t;

extern const ecibtfunc_t g_bt_func[ECI_BT_KIND_COUNT];

/* Derives K, K', V and the fixed capacities from the handle's key type,
 * key length, record-id size, group size, kind and block size. 0, or -1
 * with the data type layer's error. */
int eci_bt_item_sizes(ecibt_t *bt);

/* Bytes of the longest key of bt in caller's form: a varchar key's
 * declared characters at the widest character of the tree's encoding,
 * plus the terminator; the key slot K for every other type. */
int32_t eci_bt_key_bytes(const ecibt_t *bt);

/* A zero-filled work area, or null with error 1. */
ecibtper_t *eci_bt_alloc_per(void);
void eci_bt_free_per(ecibtper_t *per);

/* The sign of probe (caller's form) minus stored (stored form) in *cmp. */
int eci_bt_com_comp(ecibt_t *bt, ecibtper_t *per, const void *probe, const void *stored,
                    int32_t slen, int *cmp);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BTITEM_H */
