/*
 * eci_rid.h - record ids: the short fixed-length values an index maps its
 * keys to (the "did" of cursors).
 *
 * An index fixes an id length (bytes, at most 256) and an id type:
 *   -1         opaque bytes, ordered as unsigned bytes;
 *   0,1,2,4,8  a main part of (length - type) bytes, then a sub part of
 *              type bytes, each an unsigned native-order integer; ids
 *              order by main part, then sub part.
 * Any other type, or a length shorter than the type, is handled as opaque
 * bytes so that no part is ever read past the id's own length.
 */
#ifndef ECI_RID_H
#define ECI_RID_H

#ifdef __cplusplus
extern "C" {
#endif

/* Two unsigned integers of width bytes (1, 2, 4, otherwise 8): -1, 0, 1. */
int eci_rid_cmp(const void *a, const void *b, int width);

/* Two record ids of an index. Opaque ids: negative, 0 or positive; typed
 * ids: -1, 0, 1. */
int eci_rid_cmp2(const void *a, const void *b, int idlen, int idtype);

/* Copies id-length bytes of a record id; nothing for a length of 0 or less. */
void eci_rid_copy(void *dst, const void *src, int idlen, int idtype);

/* Writes the id as text into text, which must hold 48 bytes: "byte
 * data[n]" for opaque ids, else the main part in decimal and, when the
 * type is not 0, the sub part in brackets. Returns text. */
char *eci_rid_debug(char *text, const void *rid, int idlen, int idtype);

#ifdef __cplusplus
}
#endif

#endif /* ECI_RID_H */
