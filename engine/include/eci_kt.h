/*
 * eci_kt.h - the key tree index: index kind 2 of the index driver layer
 * (eci_g_idx_kt). It finds records by the beginning of any word of a short
 * text key (Shift_JIS, shorter than 128 bytes) and answers type-ahead:
 * given the characters typed so far, how many records match and which
 * characters can come next.
 *
 * A key of several words (separated by spaces) is kept once per word, as
 * the text from that word to the end without the spaces: a rotation. The
 * rotations of one key, sorted by bytes, each carry a marker byte: bits 0
 * to 6 the length of the prefix shared with the rotation before (0 for the
 * first), bit 7 set on the first (the record's counting entry).
 *
 * Two structures hold them:
 *   - a B-tree (eci_bt.h): key the rotation, record id the did followed by
 *     the marker; its descriptor is the index's own with kind 0, record id
 *     size did length + 1 with a 1-byte sub part, the name extended by
 *     "_syskt"; it answers prefix searches;
 *   - a key tree: a compressed character trie of every rotation kept in
 *     variable rows (eci_vrow.h), whose nodes count the distinct records
 *     passing through them; it answers type-ahead.
 *
 * Trie nodes (one variable row each; native byte order):
 *
 *   String node (odd header):
 *     OFFSET  SIZE  DESCRIPTION
 *          0     2  label length * 2 + 1 (the label is 2 to 127 bytes)
 *          2     4  child row (0 none)
 *          6     4  count
 *         10     L  label
 *
 *   Separate node (even header):
 *     OFFSET  SIZE  DESCRIPTION
 *          0     2  entry count * 2
 *          2+9i  4  entry i: child row (0 none)
 *          6+9i  4  entry i: count (0: a free entry)
 *         10+9i  1  entry i: first character
 *
 * A one-byte label is kept as a separate node of one entry. New nodes for
 * the first 3 characters of a rotation are separate nodes with room for 90
 * entries; the rest of a new rotation below them becomes one string node.
 * The top node (the root row) is a separate node of one entry whose count
 * is the number of records and whose child is the trie's first node.
 *
 * Header page (one page in the index's page group, its number in the
 * descriptor's root block; native byte order):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  root row (the top node)
 *        4    24  variable-row store descriptor (2-byte lengths)
 *       28   120  the B-tree's descriptor, as completed by B-tree creation
 *
 * A node read back is checked against its row before use: a header whose
 * entries or label run past the row, a label of fewer than 2 bytes or a
 * negative count is refused as damaged (32120).
 *
 * Type-ahead state (eci_kt_inc_search):
 *
 *   reset (mode 2) --> path = [top]                    status 1
 *   add c (mode 0) --> path + [c, count, next row]     status 1
 *                  \-> c dropped                       status 0 (no match)
 *                  \-> c dropped                       status -1 (row unreadable)
 *   remove (mode 1) --> last path entry dropped        status 1
 *
 * The path holds at most 128 characters: an add beyond is no match.
 *
 * No locking of its own: calls run under the workspace's storage lock; a
 * type-ahead state belongs to one caller.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * an error in the calling thread's record.
 */
#ifndef ECI_KT_H
#define ECI_KT_H

#include <stdint.h>

#include "eci_bt.h"
#include "eci_idx.h"
#include "eci_vrow.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_KT_MAX_KEY 128 /* keys are shorter */
#define ECI_KT_NAME_SUFFIX "_syskt"
#define ECI_KT_PRESIZE 90 /* entries of a new separate node */
#define ECI_KT_PRELEVELS 3 /* characters that get separate nodes when new */

/* Error codes. */
#define ECI_KT_E_NOMEM 1
#define ECI_KT_E_OPEN 35101    /* open without storage or descriptor */
#define ECI_KT_E_KEYTYPE 145104 /* key type not 9 */
#define ECI_KT_E_KEYLEN 145105 /* key size or text of 128 bytes or more */
#define ECI_KT_E_NOMATCH 145107 /* type-ahead without a match */
#define ECI_KT_E_LANG 145112   /* workspace encoding not 0 */
#define ECI_KT_E_NOPATH 32105  /* delete of a rotation the tree does not hold */
#define ECI_KT_E_UNSUPPORTED 180003

/* The header page. */
typedef struct ecikthdr {
    uint32_t kh_root;
    ecivrow_t kh_vrow;
    eciidxdesc_t kh_btdesc;
} ecikthdr_t;

struct ecikt;

/* A type-ahead state. */
typedef struct eciktinc {
    struct ecikt *ki_kt;   /* the open index (level state) it reads */
    void *ki_handle;       /* the index handle it is bound to (egi_sch_ton) */
    void *ki_wks;          /* the handle's workspace */
    char ki_name[ECIIDX_NAME_SIZE]; /* the index's name, for its cursors */
    char ki_text[ECI_KT_MAX_KEY + 1]; /* the characters typed so far */
    struct {
        uint32_t row;  /* the row to read for the next character */
        int32_t count; /* the count it matched */
        uint8_t ch;
    } ki_path[ECI_KT_MAX_KEY + 1];
    int32_t ki_depth;  /* path entries, at least 1 after a reset */
    int32_t ki_lpos;   /* place inside the string node of the last row */
    int32_t ki_mode;   /* the last call's mode */
    int32_t ki_count;  /* records matching the typed text */
    int32_t ki_status; /* 1 valid, 0 no match, -1 read failure */
} eciktinc_t;

/* Type-ahead over the open index kt (a level state of a kind-2 index):
 * mode 2 resets, 1 removes the last character, 0 appends c. A null state
 * is allocated. The state, or null on failure. */
eciktinc_t *eci_kt_inc_search(struct ecikt *kt, eciktinc_t *st, int mode, int c);
/* Writes the possible next characters into out (size bytes, 257 hold
 * every case) as a zero-ended string and returns the number of records
 * matching the typed text; -1 on failure. */
int64_t eci_kt_inc_next(eciktinc_t *st, char *out, int32_t size);
void eci_kt_inc_end(eciktinc_t *st);

/* The driver table of kind 2. */
extern const eciidxdrv_t eci_g_idx_kt;

#ifdef __cplusplus
}
#endif

#endif /* ECI_KT_H */
