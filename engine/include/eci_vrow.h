/*
 * eci_vrow.h - variable rows: byte strings of any length kept in a chain
 * of pages and named by a 32-bit row number derived from their place.
 *
 * The owner (an index) keeps the 24-byte descriptor in its own header page
 * and passes it to every call; calls that change the store change the
 * descriptor, and the owner writes it back. Pages are reached through the
 * page layer (eci_page.h) in the page group the owner passes, so inside a
 * transaction the owner's changes stay in its transaction.
 *
 * Row number = (page << separator bit) | (offset in the page / align size);
 * 0 is never a row number.
 *
 * No locking of its own: the store is used under the owner's storage lock.
 *
 * Results: failures record an error and return -1 (0 for functions that
 * return a row number, null for a descriptor copy). Page errors of the
 * storage manager pass through.
 */
#ifndef ECI_VROW_H
#define ECI_VROW_H

#include <stdint.h>

#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_VROW_E_MEMORY 1
/* Missing storage manager, descriptor, data, buffer; row number 0 or a row
 * number that names no place of a page; length 0; a damaged descriptor. */
#define ECI_VROW_E_ARG 30101
/* A row whose marker is not 'A' (or not 'A' or 'D' where both are
 * accepted), or whose length runs past its page or the end of the store. */
#define ECI_VROW_E_MARK 30102
#define ECI_VROW_E_BUFSIZ 30103 /* buffer smaller than the row */
#define ECI_VROW_E_LONG 30104   /* row too long for a 2-byte length */
#define ECI_VROW_E_CHAIN 30105  /* broken page chain */
/* The chain would need a page whose number no row number can carry. */
#define ECI_VROW_E_RNO 30107

#define ECI_VROW_MARK_USED 'A'
#define ECI_VROW_MARK_DELETED 'D'

/* Variable-row descriptor, 24 bytes, native byte order, kept by the owner
 * in its header page:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     start block: first page of the chain
 *   4       4     last use block: the page rows are appended to
 *   8       4     use block count: pages in the chain
 *   12      4     row count: rows in use
 *   16      2     current position: next append's offset in the last page
 *   18      2     align size: 8 with a 2-byte length, else 16
 *   20      2     length size: 2 or 4
 *   22      2     separator bit: bits of a row number for the place in a page
 */
typedef struct ecivrow {
    int32_t vr_start;
    int32_t vr_last;
    int32_t vr_bcnt;
    int32_t vr_rcnt;
    int16_t vr_cpos; /* read as unsigned: pages may reach 64 KiB */
    int16_t vr_align;
    int16_t vr_lsize;
    int16_t vr_sepbit;
} ecivrow_t;

/* Statistics of eci_vrow_stat, in this order. */
typedef struct ecivrowstat {
    int32_t vs_use_total; /* (use block count - 1) * page size + current position */
    int32_t vs_use_bytes; /* occupied sizes of the rows in use */
    int32_t vs_use_rows;
    int32_t vs_free_rows;
    int32_t vs_free_bytes; /* length + length size + 1 of each deleted row */
} ecivrowstat_t;

/* Allocates the first page (page group 0) and fills the descriptor. */
int eci_vrow_create(ecistm_t *stm, int32_t lsize, ecivrow_t *vr);
/* Deletes every page of the chain and clears the descriptor. */
int eci_vrow_drop(ecistm_t *stm, int32_t group, ecivrow_t *vr);
/* Drop, then create with the same length size. */
int eci_vrow_empty(ecistm_t *stm, int32_t group, ecivrow_t *vr);

/* Appends a row; its row number, 0 on failure. */
uint32_t eci_vrow_insert(ecistm_t *stm, int32_t group, ecivrow_t *vr, const void *data, int32_t len);
/* Rewrites row rno; the row number now holding the data (rno, or a new one
 * when the data no longer fits in the old space), 0 on failure. */
uint32_t eci_vrow_update(ecistm_t *stm, int32_t group, ecivrow_t *vr, uint32_t rno, const void *data,
                         int32_t len);
int eci_vrow_delete(ecistm_t *stm, int32_t group, ecivrow_t *vr, uint32_t rno);

/* 2 at or beyond the end of the store; 1 for a row in use (copied, its
 * length in *len); 0 for a deleted row (nothing copied). With next, the
 * row number of the following row is stored there (not for 2). */
int eci_vrow_get(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, void *buf, int32_t bufsiz,
                 int32_t *len, uint32_t *next);
/* As eci_vrow_get without next, into *buf of *cap bytes: a row longer than
 * *cap is read into a larger buffer from the memory driver, which replaces
 * *buf (the old one freed) and *cap. */
int eci_vrow_get_grow(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, uint8_t **buf,
                      int32_t *cap, int32_t *len);

/* A reader's private copy of the last page it read rows from, so that a
 * scan reading row after row of one page pins and looks the page up in the
 * cache once rather than for every row. The copy is read only while nothing
 * in any cache changed since it was taken (eci_cm_content_gen), by the
 * thread that took it (a transaction's pages are its owner's alone), for
 * the same storage manager, page group and block; it is taken on the
 * second read in a row that finds the generation unchanged, so a reader
 * among busy writers copies nothing. Zero-filled before first use; one
 * reader (one thread at a time) per memo; eci_vrow_memo_free lets go of
 * the copy. */
typedef struct ecivrowmemo {
    uint8_t *vm_pg;      /* the copy, null when never taken */
    int32_t vm_cap;      /* bytes vm_pg holds */
    uint32_t vm_bno;     /* block copied, 0 when none */
    const void *vm_stm;  /* storage manager of the block */
    int32_t vm_group;    /* page group it was read in */
    int32_t vm_tid;      /* thread that took it */
    uint64_t vm_gen;     /* eci_cm_content_gen when taken */
    uint64_t vm_seen;    /* eci_cm_content_gen at the last read */
    ecivrow_t vm_vr;     /* the descriptor last found sound */
    const void *vm_vr_stm; /* for this storage manager, null when none */
    int32_t vm_vr_ps;    /* of this page size */
} ecivrowmemo_t;

/* eci_vrow_get_grow, reading the row from memo's copy of its page while
 * that shows the page as it is, and taking the copy on a steady scan.
 * Rows reaching past their page are read from the cache. */
int eci_vrow_get_memo(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, ecivrowmemo_t *memo,
                      uint8_t **buf, int32_t *cap, int32_t *len);
void eci_vrow_memo_free(ecivrowmemo_t *memo);
/* 2 at the end of the store; else 1 with the row's length field (deleted
 * rows included). */
int eci_vrow_get_siz(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, int32_t *len);

/* The row number of (page, offset); the offset's remainder after division
 * by the align size in *rest when given. */
uint32_t eci_vrow_cvt_pos_to_rno(const ecivrow_t *vr, uint32_t page, int32_t offset, int32_t *rest);

/* Walks every row from the start of the chain; pages in page group 0. */
int eci_vrow_stat(ecistm_t *stm, const ecivrow_t *vr, ecivrowstat_t *st);

/* Writes the descriptor at buf (standard output when null) and returns the
 * new write position: every field when detail > 0, the row count alone
 * when detail is 0 and flag is set. */
char *eci_vrow_debug(const ecivrow_t *vr, int detail, int flag, const char *title, char *buf, int size);

ecivrow_t *eci_vrow_desc_dup(const ecivrow_t *vr);
void eci_vrow_desc_free(ecivrow_t *vr);

#ifdef __cplusplus
}
#endif

#endif /* ECI_VROW_H */
