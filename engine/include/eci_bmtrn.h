/*
 * eci_bmtrn.h - the journal beside a data file: the transaction file
 * (".trn") or the write-ahead log (".wal"), and the records written in it.
 *
 * The journal is a block file of the database's block size. Block 0 is the
 * block-file header (eci_blk.h) with the transaction section at bytes 252
 * to 331; blocks 1 and up are, in the order written, page images (whole
 * copies of data blocks), item blocks (marker 0xEEEEEEEE, the sorted list of
 * a commit's data blocks and the journal blocks holding their images) and
 * commit blocks (marker 0xDDDDDDDD, the commit image). A commit block and
 * its item blocks are chained by back links (byte offset and length of the
 * record block written just before), so a reader starts at the header's
 * pos and sz and walks back. The byte tables of both records are beside
 * their encoders in engine/storage/file/blk_trnrec.cpp.
 *
 * A transaction file holds one transaction and is emptied once its commit
 * has been applied to the data file; with CHECK_PREV the emptied file is
 * kept as the previous transaction file (the name with "_" appended). A WAL
 * keeps every commit until a check-point empties it; the WAL map
 * (eci_map.h) tells readers where the newest copy of each data block lies.
 *
 * Byte offsets and lengths inside the records are 32-bit, so a journal
 * never grows past 4 GiB: an append that would end beyond it is refused
 * (20023), never wrapped.
 *
 * Results: 0, a count or a handle on success; -1 after recording an error
 * in the calling thread's error record, unless a function says otherwise.
 * The caller serialises calls on one block manager (the storage manager's
 * mutex, or the single thread of warm restart).
 */
#ifndef ECI_BMTRN_H
#define ECI_BMTRN_H

#include <stdint.h>

#include "eci_blk.h"
#include "eci_ctime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------- */

#define ECI_TRN_ITEM_MARKER 0xEEEEEEEEu
#define ECI_TRN_COMMIT_MARKER 0xDDDDDDDDu

/* Bytes before the entries of an item block; each entry takes 8. */
#define ECI_TRN_ITEM_HDR 20
#define ECI_TRN_ITEM_ENTRY 8
/* Entries one item block holds: 509 at 4096 bytes, 1021 at 8192, 2045 at
 * 16384. */
#define ECI_TRN_ITEMS_PER_BLOCK(blksz) (((blksz)-ECI_TRN_ITEM_HDR) / ECI_TRN_ITEM_ENTRY)

/* The commit image as encoded: commit block bytes 20 to 179, WAL map
 * header bytes 32 to 191. */
#define ECI_TRN_IMG_SIZE 160

/* Journal states (tr_tstat, tr_wsync). */
#define ECI_TRN_TSTAT_WRITTEN 'W'
#define ECI_TRN_TSTAT_NOPAGE 'N'
#define ECI_TRN_WSYNC_DUE 'S'

/* The largest byte count a journal may reach: offsets are 32-bit. */
#define ECI_TRN_MAX_BYTES 0x100000000LL

/* Error codes. */
#define ECI_TRN_E_MEMORY 1
#define ECI_TRN_E_ARG 20001
#define ECI_TRN_E_APPEND 20023      /* append failed, or would pass 4 GiB */
#define ECI_TRN_E_READ 20024        /* record read failed */
#define ECI_TRN_E_SIZE 20025        /* journal size unusable */
#define ECI_TRN_E_MAP_OPEN 20027    /* WAL map not opened */
#define ECI_TRN_E_MAP_READ 20028    /* WAL map not re-read */
#define ECI_TRN_E_MAP_DIFF 20029    /* WAL map disagrees with the WAL header */
#define ECI_TRN_E_MAP_EMPTY 20030   /* WAL header counts commits, map empty */
#define ECI_TRN_E_DISCARD 22004    /* cache page not discarded */
#define ECI_TRN_E_FLUSH 22014
#define ECI_TRN_E_APPLY 22015      /* data file not repaired */
#define ECI_TRN_E_LIMIT 22017      /* block beyond the data size limit */
#define ECI_TRN_E_JREAD 22018      /* journal block not read */
#define ECI_TRN_E_DWRITE 22019     /* data block not written */
#define ECI_TRN_E_CMARKER 22031     /* commit block marker wrong */
#define ECI_TRN_E_CCRC 22032        /* commit block CRC wrong */
#define ECI_TRN_E_IMARKER 22033     /* item block marker wrong */
#define ECI_TRN_E_ICRC 22034        /* item block CRC wrong */

/* ---- Records ---------------------------------------------------------- */

/* One entry of a commit: a data block and the journal block holding its
 * newest image. Also the WAL map's entry (data block, WAL block). */
typedef struct ecitrnent {
    uint32_t te_dno;
    uint32_t te_tno;
} ecitrnent_t;

/* Where a record block lies in the journal: byte offset, length (the block
 * size) and block number. */
typedef struct ecitrnpos {
    uint32_t tp_pos;
    uint32_t tp_sz;
    uint32_t tp_bno;
} ecitrnpos_t;

/* The commit image that a commit block carries and the WAL map repeats. */
typedef struct ecitrnimg {
    int64_t ti_serial;         /* update count at prepare (commit block) or
                                  after the commit (WAL map) */
    int32_t ti_ccnt;           /* commit count including this one */
    int32_t ti_icnt;           /* entries of the commit */
    ecictime_t ti_ctime;       /* commit time */
    ecibcnt_t ti_after;        /* data file counters after the commit */
    int64_t ti_ucnt;           /* update count carried by the transaction */
    ecibcnt_t ti_before;       /* data file counters before */
    int64_t ti_ucnt_before;    /* data file update count before */
    ecibmtrn_t ti_prev;        /* the journal's transaction section as it
                                  was before this commit's prepare */
} ecitrnimg_t;

/* ---- Record codecs (blk_trnrec.cpp) ----------------------------------- */

/* The 160-byte encoded commit image. */
void eci_trnrec_img_encode(const ecitrnimg_t *img, uint8_t *out);
void eci_trnrec_img_decode(ecitrnimg_t *img, const uint8_t *in);

/* Fills one item block of blksz bytes: count entries (at most
 * ECI_TRN_ITEMS_PER_BLOCK), the back link to the record block written just
 * before (null for the first of a commit), the sequence number and, with
 * crc set, the CRC-32C of bytes 8 onward. 0, or -1 (20001). */
int eci_trnrec_item_encode(void *block, int32_t blksz, const ecitrnpos_t *back, uint32_t seq,
                           const ecitrnent_t *ent, int32_t count, int crc);
/* Checks an item block (22033 marker, 22034 CRC when crc is set) and
 * copies its first count entries; back and seq receive its back link and
 * sequence number. 0 or -1; count beyond the block is 20001. */
int eci_trnrec_item_decode(const void *block, int32_t blksz, int crc, ecitrnpos_t *back,
                           uint32_t *seq, ecitrnent_t *ent, int32_t count);
/* Fills one commit block: the back link to the commit's last item block
 * (null when the commit has no entry), the sequence number, the image and
 * the CRC when crc is set. 0, or -1 (20001). */
int eci_trnrec_commit_encode(void *block, int32_t blksz, const ecitrnpos_t *back, uint32_t seq,
                             const ecitrnimg_t *img, int crc);
/* Checks a commit block (22031 marker, 22032 CRC when crc is set) and
 * decodes its back link, sequence number and image. 0 or -1. */
int eci_trnrec_commit_decode(const void *block, int32_t blksz, int crc, ecitrnpos_t *back,
                             uint32_t *seq, ecitrnimg_t *img);
/* The seal over a commit's entries and page images: page_crc[k] is the
 * CRC-32C of the image in journal block ent[k].te_tno. */
uint32_t eci_trnrec_seal(const ecitrnent_t *ent, const uint32_t *page_crc, int32_t count);
/* Puts the seal into an encoded commit block and renews its CRC when crc
 * is set. 0, or -1 (20001). */
int eci_trnrec_commit_seal_put(void *block, int32_t blksz, uint32_t seal, int crc);
/* 1 with the seal in *seal when the commit block carries a sound one, 0
 * when it carries none, -1 (22032) when its seal is damaged. */
int eci_trnrec_commit_seal_get(const void *block, int32_t blksz, uint32_t *seal);

/* ---- Journal file (blk_trn.cpp) --------------------------------------- */

/* Makes the journal ready for a new transaction. An existing non-empty
 * journal has its header read; a WAL is then cut back to its committed
 * length (eci_bm_trn_wal_cut) and kept, a transaction file is emptied.
 * A missing journal is created. Then the transaction area is reset in
 * memory, the header written, and an open WAL map cleared. */
int eci_bm_trn_create(ecibm_t *bm);
/* (Re)opens the journal and reads its header. */
int eci_bm_trn_open(ecibm_t *bm);
/* Opens the previous transaction file in the journal's slot and reads its
 * header: 1 opened, 0 none exists, -1 it exists but cannot be opened or
 * its header cannot be read. */
int eci_bm_trn_open_prev(ecibm_t *bm);
/* Closes the journal's slot. */
int eci_bm_trn_close_prev(ecibm_t *bm);
/* 1 when the journal file exists and is not empty, 0 when not, -1 when
 * that cannot be told. */
int eci_bm_trn_exist(ecibm_t *bm);
/* Writes one block at the end of the journal (block index = file size /
 * block size) and returns its byte offset and length. 20025 for a file
 * shorter than one block, 20023 for a failed write or one that would end
 * past 4 GiB, 20001 when the journal is not open. Raises no counter. */
int eci_bm_trn_append(ecibm_t *bm, const void *block, uint32_t *off, uint32_t *len);
/* Reads the block at a byte offset (block index = offset / block size);
 * len is the caller's buffer, at least one block. 20024 on failure. */
int eci_bm_trn_read(ecibm_t *bm, void *block, uint32_t off, uint32_t len);
/* The journal's size in bytes; -1 when not open (20001) or unknown. While
 * the length is trusted it comes from memory, else from the file. */
int64_t eci_bm_trn_size(ecibm_t *bm);
/* Called by the lock manager: on 1 when this process has just become the
 * only one that can change the journal (it took the reserved byte, or the
 * exclusive lock), 0 when it may have stopped being that. While trusted,
 * the journal's length is asked of the file once and then followed through
 * this block manager's own writes and truncations; untrusted, every size
 * is asked of the file. Any thread may call it. */
void eci_bm_trn_len_trust(ecibm_t *bm, int on);
/* Empties the journal: resets the transaction area in memory; then
 * truncates the file to 0 bytes and flushes it (also clearing an open WAL
 * map) unless CHECK_PREV is on and truncate is 0, in which case the
 * journal is closed and, when its header records a written commit,
 * renamed to the previous transaction file (replacing an older one) and
 * the directory flushed. A journal without a commit (a rollback, or a
 * commit that changed nothing) is left as it is, so the previous file
 * stays the last applied transaction. */
int eci_bm_trn_drop(ecibm_t *bm, int truncate);
/* Marks the journal's part state (bit 0) and writes and flushes its
 * header (20012 write, 22014 flush). */
int eci_bm_trn_drop_raw(ecibm_t *bm);
/* Writes the journal header and flushes it (20012 write, 22014 flush). */
int eci_bm_trn_write_header(ecibm_t *bm);
/* Removes the previous transaction file when CHECK_PREV is on; buf (size
 * bytes) receives its path. */
int eci_bm_trn_remove_prev_file(ecibm_t *bm, char *buf, int size);
/* Opens the WAL map (20027) and makes the journal ready. */
int eci_bm_trn_wal_open(ecibm_t *bm);
/* 1 when the WAL holds commits that agree with the WAL map, 0 when it
 * holds none, -1 on error (20027, 20028, 20029, 20030). Leaves the WAL's
 * size in bm_trn_seen (-1 when no WAL is open). */
int eci_bm_trn_wal_check(ecibm_t *bm);
/* eci_bm_trn_wal_open for a caller whose last eci_bm_trn_wal_check, made
 * under the lock it still holds with nothing written since (bm_wseq
 * unchanged), found the header and map in agreement: the header in memory
 * and bm_trn_seen are the WAL's, so the tail behind the last commit is cut
 * without reading either again. A WAL that check found missing or shorter
 * than a header takes eci_bm_trn_wal_open's full path. 0 or -1. */
int eci_bm_trn_wal_resume(ecibm_t *bm);

/* Cuts the WAL back to its committed length, block count + 1 blocks, as
 * recorded in the WAL header on disk (read here).
 *
 * A rolled-back transaction, or a crash before a commit finished, leaves
 * page images and record blocks behind the last commit. The next
 * transaction writes its page images at bcnt + 1 upwards but appends its
 * item and commit blocks at the end of the file; with stale blocks in
 * between, its own record blocks would lie where its later successors
 * place page images, and a committed record would be overwritten. So
 * whoever positions the next append in a WAL calls this first: the
 * transaction begin (through eci_bm_trn_create, which does it) and warm
 * restart once the WAL header is sound.
 *
 * Returns 1 when the file was cut, 0 when it was already no longer than
 * that, -1 on failure (20001 not open or not a WAL, 20025 size unknown,
 * the header read's error, or the truncation's). Does nothing to a
 * transaction file. */
int eci_bm_trn_wal_cut(ecibm_t *bm);

/* Writes a prepared commit: the entries (sorted by data block) into item
 * blocks, then the commit block, each appended with its back link and its
 * block number as sequence number and raising the journal's bcnt to it;
 * CRC-32C when CHECK_CRC is on. Then flushes the journal and records the
 * commit block's position in the header's pos, sz and bno (in memory) and
 * returns it in out. img->ti_icnt must equal count. On failure the journal
 * header in memory is unchanged apart from bcnt. */
int eci_bm_trn_write_commit(ecibm_t *bm, const ecitrnimg_t *img, const ecitrnent_t *ent,
                            int32_t count, ecitrnpos_t *out);
/* eci_bm_trn_write_commit after page images that are not written yet:
 * nimg blocks at journal block first, in images. When the records follow
 * them directly, images and records go out in one write (nothing is
 * flushed between them, so one write promises what two did); else the
 * images are written first. nimg 0 is eci_bm_trn_write_commit. */
int eci_bm_trn_write_commit_after(ecibm_t *bm, uint32_t first, uint32_t nimg, const void *images,
                                  const ecitrnimg_t *img, const ecitrnent_t *ent, int32_t count,
                                  ecitrnpos_t *out);
/* eci_bm_trn_write_commit_after with a sealed commit block
 * (eci_trnrec_seal) and without a flush: the journal header written next
 * is flushed together with the records, and warm restart tells a commit
 * that reached the disk only in part by its seal. */
int eci_bm_trn_write_commit_sealed(ecibm_t *bm, uint32_t first, uint32_t nimg, const void *images,
                                   const ecitrnimg_t *img, const ecitrnent_t *ent, int32_t count,
                                   uint32_t seal, ecitrnpos_t *out);
/* Reads the commit block at pos (checked as eci_trnrec_commit_decode
 * does) into img and, following the back links through its item blocks,
 * its entries in ascending order into ent, which holds max entries. An
 * entry count beyond max, or item blocks that do not chain back within
 * the file, are 20024. Returns the entry count or -1. ent may be null when
 * max is 0 and the commit has no entry. */
int32_t eci_bm_trn_read_commit(ecibm_t *bm, const ecitrnpos_t *pos, ecitrnimg_t *img,
                               ecitrnent_t *ent, int32_t max);
/* eci_bm_trn_read_commit that also tells, in *io_error (1 or 0), whether a
 * failure was the file's (a read that failed) or the records' own. */
int32_t eci_bm_trn_read_commit_ex(ecibm_t *bm, const ecitrnpos_t *pos, ecitrnimg_t *img,
                                  ecitrnent_t *ent, int32_t max, int *io_error);
/* The seal of the commit block at pos (eci_trnrec_commit_seal_get): 1
 * sealed, 0 not, -1 unreadable or damaged. */
int eci_bm_trn_read_seal(ecibm_t *bm, const ecitrnpos_t *pos, uint32_t *seal);

/* ---- Previous transaction file (blk_trn_repair.cpp) ------------------- */

/* Drops a data block's page from the data cache after the data file was
 * compared or repaired underneath it; 0, or -1 after recording an error. */
typedef int (*ecitrndiscard_t)(void *arg, uint32_t dno);

/* Compares the data file with the commit at pos of the journal in the
 * journal's slot (the previous transaction file, opened with
 * eci_bm_trn_open_prev) and repairs it: for every entry the journal block
 * is read; a data block within the data file's bcnt that equals it is left
 * alone, any other is written from the journal; discard (when given) is
 * called for every entry; the data file is flushed when anything was
 * written. Returns the number of data blocks written, or -1: 22017 when the
 * last entry lies beyond the data size limit, 22018 journal read, 22019
 * data write, 22004 discard, 22014 flush, each followed by 22015; a commit
 * that cannot be read gives its reader's error and 22015. */
int32_t eci_bm_trn_compare_repair(ecibm_t *bm, const ecitrnpos_t *pos, ecitrndiscard_t discard,
                                  void *arg);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BMTRN_H */
