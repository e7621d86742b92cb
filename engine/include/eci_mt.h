/*
 * eci_mt.h - the multi-value index: index kind 4 of the index driver layer
 * (eci_g_idx_mt). It keeps one value per key: a B-tree (eci_bt.h) maps the
 * key to a short record id that either is the value itself or names a
 * variable row (eci_vrow.h) holding it. Cursors over the kind hand out the
 * values, not record ids. The workspace's dictionaries live in such
 * indexes.
 *
 * Value modes (the descriptor's sub-kind):
 *
 *   MODE  VALUE LIVES IN                    B-TREE RECORD ID            LIMITS
 *   0     variable row, 2-byte lengths      4-byte row number (type 0)  row limits
 *   1     variable row, 4-byte lengths      4-byte row number (type 0)
 *   4     the record id                     the value, id size = the    exactly that
 *                                           descriptor's record id size length
 *   5     the record id                     the value (type -1)         1 to 256 bytes,
 *                                                                       no varchar keys
 *   6     short values in the record id,    0x00 + value (1 to 126), or varchar keys,
 *         long ones in a row (4-byte        0xFF + row number; id size  values up to
 *         lengths)                          127, type -1                10,485,760 bytes
 *
 * Modes 2 and 3 are accepted by create (with a row store of 2-byte lengths)
 * but refused by open (35202) and by insert and delete (35201).
 *
 * Automatic keys: key type 15 is kept as type 6 (unsigned 32-bit) and 18
 * as 17 (unsigned 64-bit); every insert takes the next value of the
 * index's counter for the type and writes it into the caller's key first,
 * so that the caller learns the key assigned.
 *
 * Header page (one page in the index's page group, its number in the
 * index descriptor's root block; native byte order):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0   120  the B-tree's descriptor: the index's own with kind 0,
 *                 ordered record-list store, the mode's record id size and
 *                 type, key types 15 and 18 replaced, the name extended by
 *                 "_sysmt", as completed by B-tree creation
 *      120    24  variable-row descriptor (modes 0, 1, 2, 3, 6; else 0)
 *      144     4  counter of automatic 32-bit keys
 *      148     4  reserved, not read
 *      152     8  counter of automatic 64-bit keys
 *      160     4  record count (automatic deletion by count)
 *
 * Export format (appended at the end of the file; native byte order):
 *
 *   SIZE  DESCRIPTION
 *   per entry, in key order:
 *   1     marker 1
 *   2     key length L: varchar, bytes with the terminator; else the
 *         B-tree's key size
 *   L     key in caller's form
 *   4     value length n (signed)
 *   n     value
 *   after the last entry:
 *   1     marker 0
 *
 * Import reads the same from a file offset. The file is outside input:
 * every length is checked against the mode's limit (145105) and against
 * the bytes the file still holds (203) before a buffer is sized by it.
 *
 * No locking of its own: calls run under the workspace's storage lock.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * an error in the calling thread's record.
 */
#ifndef ECI_MT_H
#define ECI_MT_H

#include <stdint.h>

#include "eci_bt.h"
#include "eci_idx.h"
#include "eci_vrow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value modes. */
#define ECI_MT_MODE_ROW2 0  /* value in a row with 2-byte lengths */
#define ECI_MT_MODE_ROW4 1  /* value in a row with 4-byte lengths */
#define ECI_MT_MODE_FIXED 4 /* value of the record id size, in the record id */
#define ECI_MT_MODE_SHORT 5 /* value of 1 to 256 bytes, in the record id */
#define ECI_MT_MODE_MIXED 6 /* short values in the record id, long ones in a row */

#define ECI_MT_SHORT_MAX 256       /* longest value of mode 5 */
#define ECI_MT_INLINE_MAX 126      /* longest value mode 6 keeps in the record id */
#define ECI_MT_MIXED_MAX 10485760  /* longest value of mode 6 */
#define ECI_MT_INLINE 0x00         /* mode 6 record id: the value follows */
#define ECI_MT_INROW 0xFF          /* mode 6 record id: a row number follows */

#define ECI_MT_NAME_SUFFIX "_sysmt"

/* Error codes. */
#define ECI_MT_E_NOMEM 1
#define ECI_MT_E_PAST_END 30106  /* a value row beyond the end of the row store */
#define ECI_MT_E_MODE 35201      /* mode not supported by insert or delete; get_count arguments */
#define ECI_MT_E_MODE_OPEN 35202 /* mode not supported by open, update or value reading */
#define ECI_MT_E_KEYTYPE 145104  /* key type refused */
#define ECI_MT_E_LEN 145105      /* key too long, buffer too small, length beyond the mode */
#define ECI_MT_E_NOKEY 145107    /* key not found */
#define ECI_MT_E_EMPTY 145113    /* empty value */
#define ECI_MT_E_FIXLEN 145116   /* value not of the fixed length (mode 4) */
#define ECI_MT_E_SHORTLEN 145118 /* value over 256 bytes (mode 5) */
#define ECI_MT_E_MIXEDLEN 145120 /* value over 10,485,760 bytes (mode 6) */

/* The header page's values after the B-tree's descriptor. */
typedef struct ecimthdr {
    ecivrow_t mh_vrow;    /* row store (modes 0, 1, 6) */
    uint32_t mh_auto32;   /* last automatic 32-bit key */
    uint32_t mh_reserved;
    uint64_t mh_auto64;   /* last automatic 64-bit key */
    int32_t mh_count;     /* record count (automatic deletion by count) */
} ecimthdr_t;

/* An open multi-value index: one per transaction level (desc_dup copies
 * it, with its own B-tree handle copy). */
typedef struct ecimt {
    ecistm_t *mt_stm;
    eciidxdesc_t mt_desc;    /* the index's own descriptor */
    eciidxdesc_t mt_btdesc;  /* the B-tree's, from the header page */
    ecimthdr_t mt_hdr;       /* copy of the header page's values */
    ecibt_t *mt_bt;
    ecibtcur_t *mt_qcur;     /* point lookups, prepared at first use */
    int32_t mt_mode;
    int32_t mt_group;        /* page group: the index number */
    /* The memory window of kind 5, shared by every level of the index and
     * closed only with level 0; null for kind 4. */
    struct ecimw *mt_win;
} ecimt_t;

/* A cursor: the B-tree cursor and the buffer values are read into. */
typedef struct ecimtcur {
    ecimt_t *mc_mt;
    ecibtcur_t *mc_bt;
    uint8_t *mc_buf;   /* 1024 bytes at first, grown to the longest row read */
    int32_t mc_bufsiz;
    ecivrowmemo_t mc_memo; /* the value page a scan reads on */
} ecimtcur_t;

/* A cursor state left by eci_mt_cur_park, cleared as a fresh prepare on
 * mt would leave it, keeping its buffers. */
ecimtcur_t *eci_mt_cur_reuse(ecimtcur_t *cur, ecimt_t *mt);
/* Lets go of what an open cursor holds, for eci_mt_cur_reuse or the
 * driver's cursor close later. */
void eci_mt_cur_park(ecimtcur_t *cur);

/* The next key and its value in one step (eci_bt_cur_next): 1 with
 * *value valid until the cursor's next read, 0 no more keys, -1. */
int eci_mt_cur_next(ecimtcur_t *cur, void **value, int32_t *len);

/* The value of key's first entry: its length; with buf null only the
 * length, else the value copied into buf of size bytes (145105 when it is
 * smaller; 145107 when the key is absent; 35202 for an unknown mode). */
int eci_mt_idx_get_vdat(ecimt_t *mt, const void *key, void *buf, int32_t size);

/* The driver table of kind 4. */
extern const eciidxdrv_t eci_g_idx_mt;

#ifdef __cplusplus
}
#endif

#endif /* ECI_MT_H */
