/*
 * sdts_sql.h - SQL statements on a time-series database: ALIAS, UNALIAS
 * and SET run at once (sdts_exec_sql), SHOW ALIAS returns its rows as
 * texts (sdts_exec_sql_show); SELECT goes through a query cursor.
 *
 * The functions with an _int twin follow the public pattern of sd.h: the
 * public one clears the calling thread's error record first and saves it
 * when it fails.
 */
#ifndef SDTS_SQL_H
#define SDTS_SQL_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of statements. */
#define SDTS_E_SQLNAME 70002      /* ALIAS or UNALIAS name written as an element */
#define SDTS_E_SQLKIND 172025     /* a statement of the wrong kind for the call */
#define SDTS_E_SQLLABEL 172035    /* select list without usable labels */
#define SDTS_E_SQLEMPTY 182035    /* empty statement text */

/* The byte between the fields of a SHOW row. */
#define SDTS_SQL_SHOW_SEP '\x16'

/* Rows of SHOW ALIAS. Row 0 is "column_name" SEP "alias_name", every
 * further row a column name, SEP and its alias. The record owns the rows. */
typedef struct sdtssqlshow {
    int32_t ncol; /* always 2 */
    int32_t nrow; /* header row included */
    char **rows;
} sdtssqlshow_t;

/* Kinds of a query's output column. */
#define SDTS_QD_COLUMN 0
#define SDTS_QD_PSEUDO 1
#define SDTS_QD_LITERAL 2
#define SDTS_QD_TYPICAL 10 /* TOP or LAST */
#define SDTS_QD_COMPUTED 30

/* The result description of a query cursor: one record per output column
 * (the cursor header's ncol of them), read through its qdesc. */
typedef struct sdtsqdesc {
    int32_t kind;      /* SDTS_QD_ */
    int32_t type;      /* data type code of the column, or the value type */
    int32_t count;     /* a column's array size, else 1 */
    const char *label; /* the item as written, or the column name for SELECT * */
    int32_t aggr;      /* 1 for a window aggregate */
} sdtsqdesc_t;

/* Runs ALIAS, UNALIAS or SET: 0, or -1 (172025 for SELECT and SHOW, 182035
 * for an empty text, 182003 for a handle that is not an open database). A
 * text that is only ";" returns -1 without recording an error. */
int sdts_exec_sql(sdtsdb_t *db, const char *text);
int sdts_exec_sql_int(sdtsdb_t *db, const char *text);

/* Runs SHOW ALIAS [ORDER BY column_name|alias_name [ASC|DESC]]: the rows,
 * or null. Free with sdts_free_sql_show (null allowed). */
sdtssqlshow_t *sdts_exec_sql_show(sdtsdb_t *db, const char *text);
sdtssqlshow_t *sdts_exec_sql_show_int(sdtsdb_t *db, const char *text);
void sdts_free_sql_show(sdtssqlshow_t *res);

/* Families of columns. A caller that makes a column again under a changed
 * definition (a larger ring, say) gets a new engine column under a new name,
 * and moves the column's alias to it; the values stored before stay in the
 * earlier column. The family function gives the length of the part of a
 * column name that names what the values are of (0: the name has none), so
 * that a SELECT naming a column through its alias reads, with the alias's
 * column, every other active column of the same family whose values have the
 * same stored type and element count: a row takes the alias's column's value,
 * else the value of the newest other one (by creation time) that has one. A
 * column named as it is, not through an alias, is read alone. Null turns
 * families off (the default). 0, or -1 with 182003. Set it while no query
 * runs (it is read without a lock). */
typedef size_t (*sdts_col_family_t)(const char *name);
int sdts_set_col_family(sdtsdb_t *db, sdts_col_family_t family);

/* The output labels of a SELECT text: the items of its select list as
 * written, trimmed. *labels gets count texts in one allocation (free the
 * array with the engine allocator, eci_g_memdrv.mem_free). The count, or -1
 * with 172035 (no "SELECT ", an empty item, an unclosed quote or
 * parenthesis) or 1 (memory). */
int sdts_sql_extract_label(const char *text, char ***labels);

/* The time of an SQL time node (232 time base, 233 time with offset) in
 * nanoseconds since 1970 into *ns: an integer as written, an ISO-8601 text
 * (without a zone: UTC when the database's SYNC_DIR_UTC is on, local time
 * otherwise), NOW in whole seconds (the fixed clock of DBG_TEST_1 when set),
 * a base plus or minus a count of units. 0, or -1 with 172031 for an
 * unreadable text. */
struct ecicode;
int sdts_sql_cvt_iso8606_to_epoch(sdtsdb_t *db, const struct ecicode *node, uint64_t *ns);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_SQL_H */
