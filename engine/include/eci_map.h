/*
 * eci_map.h - the WAL map file (".map").
 *
 * In WAL mode the newest committed copy of a changed data block lives in
 * the WAL until a check-point copies it into the data file. The WAL map
 * says, for every such data block, which WAL block holds that copy, and
 * carries the newest commit's image so that other processes can bring their
 * counters and update count up to date without reading the WAL. It is a
 * small file beside the data file, mapped into memory (eci_io.h), grown in
 * steps of 16384 bytes up to 262144 and rewritten whole at every WAL
 * commit; the file keeps its grown length and the content length at byte 8
 * says how much is valid. Its byte table is beside the encoder in
 * engine/storage/file/blk_map.cpp.
 *
 * Lookups are binary searches over the entries, sorted by data block number
 * (unsigned) with no data block twice: the cache asks on every read of a
 * block the running transaction has not changed.
 *
 * Results: 0 or a handle on success; -1 or null after recording an error
 * in the calling thread's error record.
 */
#ifndef ECI_MAP_H
#define ECI_MAP_H

#include <pthread.h>
#include <stdint.h>

#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header bytes before the entries; each entry takes 8. */
#define ECI_MAP_HDR_SIZE 192
#define ECI_MAP_ENTRY_SIZE 8
#define ECI_MAP_MAX_LEN 262144
#define ECI_MAP_STEP 16384
/* (262144 - 192) / 8 */
#define ECI_MAP_MAX_ENTRIES ((ECI_MAP_MAX_LEN - ECI_MAP_HDR_SIZE) / ECI_MAP_ENTRY_SIZE)

/* Error codes. */
#define ECI_MAP_E_MEMORY 1
#define ECI_MAP_E_MUTEX 10
#define ECI_MAP_E_ARG 26001     /* missing map or block manager */
#define ECI_MAP_E_OPEN 26002    /* map file not opened or created */
#define ECI_MAP_E_WRITE 26003   /* map not written (also: would pass 262144 bytes) */
#define ECI_MAP_E_READ 26004    /* map not re-read */
#define ECI_MAP_E_MAGIC 26005
#define ECI_MAP_E_ENDIAN 26006  /* byte 4 is 1: refused byte order */
#define ECI_MAP_E_CRC 26007     /* CRC mismatch, or a content length or
                                   entry order no map is written with */

/* An open WAL map. */
typedef struct ecimap {
    eciiomapf_t *mp_mapf;      /* the mapped file; its mapping is guarded by
                                  mp_mutex */
    pthread_mutex_t *mp_mutex; /* guards re-reading (remapping) against
                                  searches */
    ecibm_t *mp_bm;            /* not owned: path, driver and I/O resource */
} ecimap_t;

/* The map header, decoded. */
typedef struct ecimapinfo {
    uint32_t mi_crc;      /* the header's CRC field */
    uint32_t mi_maplen;   /* the mapped length of the file */
    uint32_t mi_len;      /* content length, 192 + 8 x entries */
    uint32_t mi_cnt;      /* entries */
    ecitrnpos_t mi_pos;   /* newest commit block in the WAL (zero: none) */
    ecitrnimg_t mi_img;   /* newest commit image (zero: none) */
} ecimapinfo_t;

/* Opens or creates the map file of bm (26002), creates the mutex (10) and
 * checks the content when the file has any (26005, 26006, 26007). */
ecimap_t *eci_map_open(ecibm_t *bm);
/* Unmaps, ends the mutex and frees; null is 26001. */
int eci_map_close(ecimap_t *map);
/* Merges a commit's entries into the map and rewrites it: ent holds
 * img->ti_icnt entries, pos the commit block's position. An entry whose
 * data block is already mapped replaces its WAL block; the others are
 * added. Nothing is written when the map would stay without entries. A
 * map that would pass 262144 bytes is 26003 and stays as it was. */
int eci_map_append(ecimap_t *map, const ecitrnimg_t *img, const ecitrnent_t *ent,
                   const ecitrnpos_t *pos);
/* Rewrites the map with exactly these entries, which must be in strictly
 * ascending data block order (26003 otherwise); img and pos null write
 * zeros. */
int eci_map_write(ecimap_t *map, const ecitrnimg_t *img, const ecitrnent_t *ent, int32_t count,
                  const ecitrnpos_t *pos);
/* Re-reads the file, remapping when its size changed (26004), and checks
 * the content when there is any. */
int eci_map_read(ecimap_t *map);
/* eci_map_read for a caller that knows the file's length from a header
 * read under the same lock: the size is asked of the file (and the file
 * remapped) only when len differs from the mapped length. The file never
 * shrinks, so a mapping of len bytes stays inside it; a writer that grew
 * it and ended before its WAL header shows in the content's CRC. */
int eci_map_read_known(ecimap_t *map, uint32_t len);
/* 1 with the entry of data block dno in out, 0 when not mapped (also for
 * an empty map), -1 for a missing argument. */
int eci_map_search(ecimap_t *map, uint32_t dno, ecitrnent_t *out);
/* Rewrites the map with no entries and a zero header (26003). */
int eci_map_clear(ecimap_t *map);
/* Closes bm's map when open and deletes the map file when it exists. */
int eci_map_remove(ecibm_t *bm);

/* 1 with the decoded header when the map has one, 0 when the file holds
 * no content yet, -1 for a missing argument. */
int eci_map_info(ecimap_t *map, ecimapinfo_t *out);
/* Copies up to max entries, in map order, into ent; returns how many the
 * map holds (which may exceed max) or -1. */
int32_t eci_map_entries(ecimap_t *map, ecitrnent_t *ent, int32_t max);

#ifdef __cplusplus
}
#endif

#endif /* ECI_MAP_H */
