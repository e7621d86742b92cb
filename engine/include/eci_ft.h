/*
 * eci_ft.h - the full-text indexes: index kinds 1 (eci_g_idx_ft) and 6
 * (eci_g_idx_ft2) of the index driver layer. Both find records by the
 * n-grams of their texts (every run of n characters): a search text
 * matches a record when all its n-grams occur in that record's text at
 * the right distances from each other (a phrase search). Results are a
 * record-id list (eci_rlst.h) that the cursor walks; no key is handed out.
 *
 * Kind 1 keeps every n-gram of every indexed text in its own B-tree
 * (eci_bt.h): key the n-gram, record id the record's did followed by the
 * n-gram's position. The n-grams of one insert are numbered from 1 in text
 * order; after each text column the number advances by 2 more, so that
 * n-grams of different columns are never adjacent. With one column the
 * position is the number; with several it is number * 16 + column, so the
 * column is the low 4 bits. A position that its width cannot hold refuses
 * the insert (145105) rather than wrap onto another one.
 *
 * Descriptor words of kind 1: kind word A the position width (2 or 4),
 * kind word B the number of text columns (0 means 1; at most 16, also
 * written at offset 18), record id size the did length, key type 10.
 *
 * Header page of kind 1 (one page in the index's page group, its number in
 * the descriptor's root block; native byte order):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     2  magic 0x4444
 *        2     2  n-gram length: FTIO_NGRAM when 1 to 3, else 2
 *        4     2  record-id group size: FTIO_MASTER when 2 to 16, else 8
 *        6     2  overflow unit: FTIO_OVFL when 8 to 32, else 32
 *        8     2  position width (2 or 4)
 *       10     2  0
 *       12   120  the B-tree's descriptor: kind 0, the group size and
 *                 unit above, key type 9 of 32 characters, record id size
 *                 did length + position width with the position as its
 *                 sub part, the index's record-list store kind, page
 *                 group 0, as completed by B-tree creation
 *
 * Kind 6 is a multi-value index (eci_mt.h, value mode 6) whose key is an
 * n-gram and whose value, written by the index's user, is a posting list:
 *
 *   SIZE  DESCRIPTION (each number a varint, eci_get_comp_varint)
 *   v     count
 *   then count pairs, ascending by did, then position:
 *   v     did (at most 32 bits)
 *   v     position (at most the position width)
 *
 * Its n-gram length, did length and position width are the descriptor's
 * kind parameters 0, 1 and 2. Reading a stored posting list is bounded by
 * the value's bytes: a count that the bytes cannot hold, a number running
 * past the end or wider than its field is refused as damaged (32120)
 * before anything is allocated by it.
 *
 * Search (cursor open, search mode 1, the text as the one key; kind 1 also
 * mode 3, every record): the text is cut into consecutive n-grams; each
 * n-gram's (did, position) list is intersected with the list so far
 * shifted by the n-gram distance. A short remainder after at least one
 * full n-gram is searched as the full n-gram ending at the text's end, at
 * the remainder's distance. A text shorter than n finds the records with
 * an n-gram beginning with it. The option list (16-bit column numbers
 * ended by a negative value) keeps only matches in those columns.
 *
 * Result walking: fetch once, then getdid until it gives 0, in the
 * direction of setdir; fetch_offset 2 (first) or 3 (last) restarts.
 *
 * Interrupts: cur_intr sets the cursor's flag from any thread; the search
 * tests it between n-grams and inside list sorts and ends with 145106.
 * Everything else runs under the workspace's storage lock.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * an error in the calling thread's record.
 */
#ifndef ECI_FT_H
#define ECI_FT_H

#include <stdint.h>

#include "eci_bt.h"
#include "eci_idx.h"
#include "eci_rlst.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_FT_MAGIC 0x4444
#define ECI_FT_MAX_COLS 16
#define ECI_FT_KEY_CHARS 32

/* Error codes. */
#define ECI_FT_E_NOMEM 1
#define ECI_FT_E_NORESULT 35001 /* eci_ft2_cur_get_did without a result */
#define ECI_FT_E_MAGIC 35002    /* header page without the magic */
#define ECI_FT_E_KEYTYPE 145104 /* key type not 10 */
#define ECI_FT_E_POSITION 145105 /* a position its width cannot hold */
#define ECI_FT_E_INTR 145106    /* search interrupted */
#define ECI_FT_E_POSWIDTH 145109 /* position width not 2 or 4 */
#define ECI_FT_E_COLUMNS 145110 /* more than 16 text columns */
#define ECI_FT_E_TEXTS 145111   /* number of texts is not the column count */
#define ECI_FT_E_UNSUPPORTED 180003
#define ECI_FT_E_ALL 180066     /* kind-6 search over all entries */

/* The header page of kind 1. */
typedef struct ecifthdr {
    uint16_t fh_magic;
    uint16_t fh_ngram;
    uint16_t fh_group;
    uint16_t fh_ovfl;
    uint16_t fh_poswidth;
    uint16_t fh_zero;
    eciidxdesc_t fh_btdesc;
} ecifthdr_t;

/* An open kind-1 index: one per transaction level. */
typedef struct ecift {
    ecihbt_t ft_hb;     /* storage, the index's descriptor, the B-tree */
    ecifthdr_t ft_hdr;
    int32_t ft_cols;    /* text columns, 1 to 16 */
    int32_t ft_didlen;  /* did length */
} ecift_t;

/* The result walk both kinds' cursors share. */
typedef struct ecifres {
    ecirlst_t *fr_list; /* the result, or null */
    int32_t fr_state;   /* fetch state */
    int32_t fr_cur;     /* current entry */
    int32_t fr_dir;     /* 0 forward, 1 backward */
    /* Set by cur_intr from any thread; read and written atomically. */
    int32_t fr_intr;
} ecifres_t;

/* Finds the matches of the did of a kind-6 cursor's current entry: the
 * did, the number of its matches and a pointer to their positions (the
 * position width each, in order), valid until the cursor moves on or is
 * opened again. 35001 without a cursor, a result or its saved ids. */
int eci_ft2_cur_get_did(eciidxcur_t *cur, uint32_t *did, int32_t *count, const void **positions);

/* The driver tables of kinds 1 and 6. */
extern const eciidxdrv_t eci_g_idx_ft;
extern const eciidxdrv_t eci_g_idx_ft2;

#ifdef __cplusplus
}
#endif

#endif /* ECI_FT_H */
