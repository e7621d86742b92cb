/*
 * kti_int.h - what the key tree's modules share: the open index, the
 * nodes of the trie as read from and written to their rows, and the trie
 * changes that insert, delete and import make.
 */
#ifndef CORVANTA_STORAGE_KTI_INT_H
#define CORVANTA_STORAGE_KTI_INT_H

#include "eci_error.h"
#include "eci_kt.h"

static_assert(sizeof(ecikthdr_t) == 148, "key tree header page holds 148 bytes");

static inline int kti_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[KT] %s", nullptr, 0, msg);
    return -1;
}

/* A node on its way from the trie to the caller of kti_del_rotation: the
 * row and, in its parent, the place that names it. */
typedef struct ktistep {
    uint32_t row;
    uint32_t parent;  /* the parent's row */
    int32_t pentry;   /* the parent's entry, -1 for a string node's child */
} ktistep_t;

/* An open key tree: one per transaction level. */
typedef struct ecikt {
    ecistm_t *kt_stm;
    eciidxdesc_t kt_desc;
    ecikthdr_t kt_hdr;  /* copy of the header page, written back by changes */
    ecibt_t *kt_bt;
    int32_t kt_group;   /* page group: the index number */
    int32_t kt_didlen;
    /* Nodes whose counts a deletion lowered, freed at its end once none is
     * passed any more (kti_sweep). */
    ktistep_t *kt_steps;
    int32_t kt_nsteps, kt_capsteps;
} ecikt_t;

/* The largest node: a separate node of 256 entries. */
#define KTI_MAX_ENTRIES 256
#define KTI_MAX_ROW (2 + 9 * KTI_MAX_ENTRIES)

typedef struct ktinode {
    int sep; /* 1 separate node, 0 string node */
    /* string node */
    uint32_t child;
    int32_t count;
    int32_t llen;
    uint8_t label[ECI_KT_MAX_KEY];
    /* separate node */
    int32_t n;
    struct {
        uint32_t child;
        int32_t count;
        uint8_t ch;
    } e[KTI_MAX_ENTRIES];
} ktinode_t;

/* Reads row into nd, checked against the row's length. */
int kti_read(ecikt_t *kt, uint32_t row, ktinode_t *nd);
/* Writes nd back to row: the row that holds it now (a new one when it no
 * longer fits), 0 on failure. */
uint32_t kti_rewrite(ecikt_t *kt, uint32_t row, const ktinode_t *nd);
/* A new row holding nd; 0 on failure. */
uint32_t kti_new(ecikt_t *kt, const ktinode_t *nd);

/* Writes the header values to the header page. */
int kti_write_hdr(ecikt_t *kt);
/* Adds d to the record count of the top node. */
int kti_top_add(ecikt_t *kt, int32_t d);

/* Inserts rotation s of len bytes, raising counts from position p on. */
int kti_ins_rotation(ecikt_t *kt, const uint8_t *s, int len, int p);
/* Lowers the counts of rotation s from position p on; the nodes it passes
 * are noted for kti_sweep. -1 when the tree holds no such path. */
int kti_del_rotation(ecikt_t *kt, const uint8_t *s, int len, int p);
/* Frees the noted nodes whose counts are all 0 and clears the references
 * to them. */
int kti_sweep(ecikt_t *kt);

/* The rotations of a text: up to 64 of them, sorted, each as a 129-byte
 * record (marker, then the terminated rotation); the count, -1 for a text
 * of 128 bytes or more. */
int kti_rotations(const char *text, uint8_t (*rot)[ECI_KT_MAX_KEY + 1]);

#endif /* CORVANTA_STORAGE_KTI_INT_H */
