/*
 * eci_dlnlst.h - a doubly linked list whose nodes the owner allocates.
 *
 * The allocation operation may return a larger record that begins with the
 * three fields of ecidlnnode_t, so that a node carries the owner's data in
 * place. The list has no lock; its owner serialises access.
 */
#ifndef ECI_DLNLST_H
#define ECI_DLNLST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ecidlnnode {
    struct ecidlnnode *prev;
    struct ecidlnnode *next;
    void *data;
} ecidlnnode_t;

struct ecidlnlst;

/* Returns a new node for data (the list stores data in it), or null. */
typedef ecidlnnode_t *(*ecidlnalloc_t)(struct ecidlnlst *list, void *data);
/* Takes back an unlinked node; *node is the caller's reference to it. */
typedef void (*ecidlnrelease_t)(struct ecidlnlst *list, ecidlnnode_t **node);

typedef struct ecidlnlst {
    ecidlnnode_t *head;
    ecidlnnode_t *tail;
    ecidlnalloc_t alloc;
    ecidlnrelease_t release;
} ecidlnlst_t;

/* An empty list; null with error 1 when memory fails, 10601 when an
 * operation is missing. */
ecidlnlst_t *eci_dlnlst_create(ecidlnalloc_t alloc, ecidlnrelease_t release);
/* Link a new node first or last; the node, or null with error 10602 when
 * the allocation fails (10601 for a missing list). */
ecidlnnode_t *eci_dlnlst_ins_top(ecidlnlst_t *list, void *data);
ecidlnnode_t *eci_dlnlst_ins_last(ecidlnlst_t *list, void *data);
/* Link a new node before or after node; errors as above. */
ecidlnnode_t *eci_dlnlst_ins_bf(ecidlnlst_t *list, ecidlnnode_t *node, void *data);
ecidlnnode_t *eci_dlnlst_ins_af(ecidlnlst_t *list, ecidlnnode_t *node, void *data);
/* Unlinks *node and hands node to the release operation; 0, or -1 with
 * error 10601 for a missing argument. */
int eci_dlnlst_remove(ecidlnlst_t *list, ecidlnnode_t **node);
/* Hands every node, from the head, to the release operation and frees the
 * list; null is allowed. */
void eci_dlnlst_destroy(ecidlnlst_t *list);

#ifdef __cplusplus
}
#endif

#endif /* ECI_DLNLST_H */
