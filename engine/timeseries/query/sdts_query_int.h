/*
 * sdts_query_int.h - the query record of a SELECT: what the compilation
 * found (columns, outputs, conditions, window statistics, range, options)
 * and what the query routines keep while the cursor runs.
 *
 *   sdts_open_query --> compile (kind 1) --> sdts_sql_open_query_cursor:
 *     columns resolved --> outputs described and prepared --> clauses
 *     --> range completed --> cursor opened (kind 3, owns the record)
 *   fetch --> query routine: table step --> WHERE --> aggregates fed
 *     --> items evaluated --> row delivered (OFFSET, LIMIT)
 *     end of a window or of the data --> result row (HAVING) --> delivered
 *   close --> sdts_free_query_int
 *
 * Every term reads the query's own value records, filled from the
 * cursor's columns once per data row, so the routines do not depend on
 * how the cursor keeps its values.
 *
 * Two shortcuts give the same rows as the walk above, faster:
 *   - the time condition of WHERE, which always holds once it has set the
 *     cursor's range, is dropped from the row evaluation when it stands
 *     beside the rest of WHERE joined by AND (or is all of it);
 *   - a query that delivers only result rows, whose statistics all read
 *     plain columns (AVG(c), TOP(c), COUNT(c), COUNT(*) over one column)
 *     and whose WHERE is then empty, has its statistics fed straight from
 *     the runs of the cursor's blocks (sdts_query_run.cpp), as interval
 *     cursors feed theirs, instead of a tree evaluation per row.
 */
#ifndef SDTS_QUERY_INT_H
#define SDTS_QUERY_INT_H

#include <stdint.h>

#include "eci_exp.h"
#include "eci_rtstat.h"
#include "sdts_cur_int.h"
#include "sdts_sql.h"

#define SDTS_QUERY_COLS_MAX 32767
#define SDTS_QUERY_COL_GROW 64
#define SDTS_QUERY_STAT_GROW 32
#define SDTS_QUERY_OPTS_MAX 10

/* Cursor flags a query sets. */
#define SDTS_Q_SRC_ALL 0x80C0u  /* cvdb: table, memory and stored data */
#define SDTS_Q_SRC_MEM 0x8040u  /* cvdb.mem */
#define SDTS_Q_SRC_FILE 0x8080u /* cvdb.file */

/* Error codes of the compilation. */
#define SDTS_E_QCOLNF 172006
#define SDTS_E_QTYPE 172026
#define SDTS_E_QELEM 172027
#define SDTS_E_QAGGR 172032
#define SDTS_E_QTYPICAL 172033
#define SDTS_E_QLEFT 172034
#define SDTS_E_QARRAY 172036
#define SDTS_E_QHAVING 172037
#define SDTS_E_QARRAYOP 172038
#define SDTS_E_QARRAYN 172039
#define SDTS_E_QOPTS 182261
#define SDTS_E_QVCHG 182262
#define SDTS_E_QTUMBLE 182032

/* One window statistic of an aggregate, TOP, LAST or COUNT(column) term. */
typedef struct sdtsqstat {
    eci_rtstat_t *ctx;
    int32_t colpos;   /* TOP, LAST, COUNT(column): the column; -1 for functions */
    int32_t computed; /* computed for the current result row */
    sdstat_t out;
    uint8_t *tbuf;    /* a terminated copy of the text value held */
    int32_t tcap;
} sdtsqstat_t;

/* A statistic fed in runs: which column it reads and how. */
#define SDTS_QF_DOUBLE 0 /* a double (or a double element) into the running sums */
#define SDTS_QF_NUMBER 1 /* a number of another type, read as the row evaluation reads it */
#define SDTS_QF_HELD 2   /* the value's bytes: TOP, LAST, COUNT(column) */

typedef struct sdtsqfeed {
    eci_rtstat_t *ctx;
    int32_t colpos;
    int32_t kind;     /* SDTS_QF_ */
    int32_t off;      /* offset of the element read within the value */
    int32_t len;      /* bytes read there */
    int32_t dtype;    /* the column's data type (SDTS_QF_NUMBER) */
} sdtsqfeed_t;

/* One output of the select list. */
typedef struct sdtsqout {
    ecicode_t *item;  /* the item's tree */
    ecival_t val;     /* its value of the current row */
    int32_t colpos;   /* plain column or element reference: the column; -1 otherwise */
    int32_t elem;     /* element reference: element number + 1; 0 otherwise */
    int32_t has_val;  /* val was computed for the current row */
} sdtsqout_t;

/* A column named through its alias that has others of its family
 * (sdts_set_col_family): on a row where the column at head holds no value
 * it reads that of the first of its members, chain_pos[first] to
 * chain_pos[first + n - 1], that holds one (newest first). Several
 * definitions of one column hold its values of different times. */
typedef struct sdtsqchain {
    int32_t head;
    int32_t first;
    int32_t n;
} sdtsqchain_t;

typedef struct sdtsquery {
    sdtsdb_t *db;
    eciexpr_t *expr;           /* the compiled statement, owned */
    uint64_t st, et;           /* 0 unset; st 2 with et 1: empty */
    uint64_t tumble;           /* GROUP BY TUMBLING length, ns */
    uint32_t flags;            /* cursor flags */
    sdtscol_t **cols;          /* the columns read, in first-reference order */
    int32_t ncol, ccap;
    sdtscurval_t *vals;        /* one per column: the current data row */
    sdtsqchain_t *chains;      /* columns that read their family's values */
    int32_t nchain, chcap;
    int32_t *chain_pos;        /* the members of the chains, in turn */
    int32_t npos, pcap;
    sdtscurval_t *chain_vals;  /* nchain: the chains' values of the row */
    uint8_t **tbuf;            /* per column: a terminated copy of a text value */
    int32_t *tcap;
    int32_t nout;
    sdtsqout_t *outs;
    sdtsqdesc_t *desc;         /* nout records, handed out as the cursor's qdesc */
    ecicode_t *where, *having;
    sdtsqstat_t *stats;
    int32_t nstat, scap;
    int64_t group_rows;        /* rows of the current window that passed WHERE */
    int64_t delivered;         /* rows that would be delivered so far */
    int64_t limit, offset;     /* 0: none */
    int32_t result_only;       /* only window result rows are delivered */
    sdtscuropt_t opts[SDTS_QUERY_OPTS_MAX];
    int32_t nopt;
    char *text;                /* the statement text; labels point into labels */
    char **labels;
    /* Run state. */
    sdtscurp_t *cur;
    int32_t result_row;        /* a window result row is being evaluated */
    int32_t stat_done;         /* table queries: the result row was made */
    int32_t win_fresh;         /* window queries: the next window starts clear */
    uint64_t first_ts;         /* first data row's time since the cursor began */
    uint64_t rst, ret;         /* the range of the current result row */
    int32_t rows_seen;         /* data rows counted in the current window */
    /* Data rows need no evaluation: no WHERE, no HAVING, no statistic,
     * every output a plain column or element reference. */
    int32_t plain_rows;
    /* Statistics fed in runs (0 runs: every row goes through the tree). */
    int32_t runs;
    sdtsqfeed_t *feeds;
    int32_t nfeed;
    int64_t *rpos;             /* per run of the block: entries taken */
    int64_t rcap;
} sdtsquery_t;

#ifdef __cplusplus
extern "C" {
#endif

/* The tree evaluator's hook for SQL nodes and aggregate functions; cursor
 * is the query record. */
int sdts_sql_node(eciexpr_t *expr, ecicode_t *node, void *query, int mode);

/* The term and clause routines the hook runs. The value of a column,
 * element, pseudo-column, TOP, LAST or COUNT term while preparing (typed
 * only, statistics registered) or on the current row; an aggregate
 * function's result from its argument; ANY and ALL of an operand against
 * the array column's elements; ARRAY of the column against the list
 * items (node->count of them). 0, or -1 with the error recorded. */
int sdts_sql_prep_term(void *query, ecicode_t *node, ecival_t *result);
int sdts_sql_set_term(void *query, ecicode_t *node, ecival_t *result);
int sdts_sql_prep_stat_func(void *query, ecicode_t *node, const ecival_t *arg, ecival_t *result);
int sdts_sql_set_stat_func(void *query, ecicode_t *node, const ecival_t *arg, ecival_t *result);
int sdts_sql_eval_any_all(void *query, const ecicode_t *node, const ecival_t *operand, int prep, ecival_t *result);
int sdts_sql_eval_array(void *query, const ecicode_t *node, const ecival_t *items, int prep, ecival_t *result);

/* Compiles a SELECT into a query record and opens its cursor; the record
 * (and expr) belong to the cursor from then on, and are freed on failure. */
sdtscur_t *sdts_sql_open_query_cursor(sdtsdb_t *db, eciexpr_t *expr, const sdtscuropt_t *opts, int32_t nopt,
                                      const char *text);
sdtscur_t *sdts_open_query_int(sdtsdb_t *db, const char *text, const sdtscuropt_t *opts, int32_t nopt);
void sdts_free_query_int(void *query);
/* Column resolution of the compiled statement into q->cols. */
int sdts_sql_search_col_refer(sdtsquery_t *q);

/* Values of the current record for a caller (query cursors). */
int set_que_val_vtbl(sdtscurp_t *cur, sdtscurval_t *vals, int32_t n);

/* The number a data row reads from len bytes at p of data type dtype, as
 * a double: 1, 0 when the row reads null, -1 with the error recorded. */
int sdts_sql_num_value(const uint8_t *p, int32_t len, int dtype, double *out);

/* WHERE without the time condition that stands beside the rest joined by
 * AND: the tree to evaluate per row, null when nothing is left. */
ecicode_t *sdts_query_drop_time(ecicode_t *where);
/* Decides whether the query's statistics are fed in runs and makes its
 * feed table (q->runs); 0, or -1 with error 1. */
int sdts_query_plan_runs(sdtsquery_t *q);
/* Feeds the statistics from the entries of the cursor's current block
 * not taken yet whose times are at most et, advancing the block's read
 * position past them; the data rows they make are counted for COUNT(*).
 * 0, or -1 with the error recorded. */
int sdts_query_feed(sdtsquery_t *q, sdtscurp_t *cur, uint64_t et);

/* Test seam: with general set, queries compiled from then on keep their
 * time condition in the row evaluation and evaluate every row, the path
 * the shortcuts must equal. Gives the previous setting. */
int sdts_query_set_general(int general);
int sdts_query_general(void);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_QUERY_INT_H */
