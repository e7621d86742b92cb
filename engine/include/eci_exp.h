/*
 * eci_exp.h - the engine's expression language: values, variables, code
 * nodes and the compiled expression record, with the internal calls that
 * compile and evaluate them.
 *
 * A text is scanned and parsed once into a list of code nodes in creation
 * order (post-order, since the parser reduces bottom-up); evaluation walks
 * that list as a stack machine over a 64-value stack held in the record, so
 * that evaluating allocates nothing. SQL statements link their nodes as
 * trees as well and are walked by the tree evaluator, which keeps its own
 * explicit stack: no walk recurses per node.
 *
 * Truth values are three-valued: 1 true, 0 false, -1 unknown.
 */
#ifndef ECI_EXP_H
#define ECI_EXP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value types. */
#define ECI_EXP_T_NULL 0
#define ECI_EXP_T_DOUBLE 8
#define ECI_EXP_T_TEXT 9
#define ECI_EXP_T_DATE 11
#define ECI_EXP_T_DATETIME 12
#define ECI_EXP_T_TIMESTAMP 13
#define ECI_EXP_T_INT 16
#define ECI_EXP_T_UINT 17
#define ECI_EXP_T_BINARY 21

/* Value flags. */
#define ECI_EXP_F_VAR 0x01     /* the value is a variable */
#define ECI_EXP_F_CONST 0x02   /* a constant from a literal */
#define ECI_EXP_F_TRUTH 0x04   /* a truth value (type ECI_EXP_T_INT) */
#define ECI_EXP_F_CALC 0x08    /* computed by an operator or function */
#define ECI_EXP_F_ELEM 0x10    /* an element of an array variable (with VAR) */
#define ECI_EXP_F_COLUMN 0x20  /* a column value */
#define ECI_EXP_F_PSEUDO 0x40  /* a pseudo-column value */
#define ECI_EXP_F_STAT 0x80    /* derived from a window statistic */

/* Variable flags. */
#define ECI_EXP_VF_ASSIGN 0x01   /* assignable: global variables only */
#define ECI_EXP_VF_PERSIST 0x02  /* persistent (PVAR) */
#define ECI_EXP_VF_CHANGED 0x10  /* changed since last saved */
#define ECI_EXP_VF_RESTORED 0x20 /* restored from storage */

struct ecivar;

/* The unit of evaluation: on the stack, in variables and in results. */
typedef struct ecival {
    int16_t type;   /* ECI_EXP_T_ */
    uint16_t flags; /* ECI_EXP_F_ */
    union {
        int64_t i;
        uint64_t u;
        double d;
        char *s;        /* text: terminated, len bytes before the terminator */
        void *p;        /* binary data */
        uint8_t t[8];   /* time: year (16 bits), month, day, hour, minute,
                           second, a zero byte */
    } w;
    int32_t len;  /* text length, binary byte count, or microseconds */
    int32_t size; /* capacity of the text buffer, terminator included */
    struct ecivar *origin; /* the variable this value was loaded from */
} ecival_t;

/* A local variable, literal or constant of one expression, or a global
 * variable. */
typedef struct ecivar {
    ecival_t val;
    uint16_t vflags; /* ECI_EXP_VF_ */
    int16_t aidx;    /* element index of a reference name[n] */
    const char *name;
    void *buf;       /* owned copy of text or binary data */
    int32_t bufsize;
    struct ecivar *next; /* next local variable of the same expression */
} ecivar_t;

/* Operation codes of code nodes. */
enum {
    ECI_EXP_OP_COND_END = 1,
    ECI_EXP_OP_VALUE_END = 2,
    ECI_EXP_OP_NOT = 10,
    ECI_EXP_OP_AND = 11,
    ECI_EXP_OP_OR = 12,
    ECI_EXP_OP_EQ = 20,
    ECI_EXP_OP_NE = 21,
    ECI_EXP_OP_LT = 22,
    ECI_EXP_OP_GT = 23,
    ECI_EXP_OP_LE = 24,
    ECI_EXP_OP_GE = 25,
    ECI_EXP_OP_ISNULL = 26,
    ECI_EXP_OP_ISNOTNULL = 27,
    ECI_EXP_OP_LIKE = 28,
    ECI_EXP_OP_NOTLIKE = 29,
    ECI_EXP_OP_ADD = 30,
    ECI_EXP_OP_SUB = 31,
    ECI_EXP_OP_MUL = 32,
    ECI_EXP_OP_DIV = 33,
    ECI_EXP_OP_MOD = 34,
    ECI_EXP_OP_NEG = 35,
    ECI_EXP_OP_FUNC = 40,
    ECI_EXP_OP_IN = 50,     /* SQL: left the operand, right the list */
    ECI_EXP_OP_NOTIN = 51,
    ECI_EXP_OP_ANY = 52,    /* SQL: index the comparison, right the column */
    ECI_EXP_OP_ALL = 53,
    ECI_EXP_OP_ARRAY = 54,  /* SQL: index the comparison, right the list */
    ECI_EXP_OP_ASSIGN = 70,
    ECI_EXP_OP_INT = 100,
    ECI_EXP_OP_REAL = 101,
    ECI_EXP_OP_TEXT = 102,
    ECI_EXP_OP_TIME = 103,
    ECI_EXP_OP_NULL = 104,
    ECI_EXP_OP_VAR = 105,
    ECI_EXP_OP_MCONST = 106,
    ECI_EXP_OP_ELEM = 107,
    ECI_EXP_OP_SQL_FIRST = 200, /* SQL statement and term nodes, 200-251 */
    ECI_EXP_OP_SQL_LAST = 251
};

/* One code node per grammar action. */
typedef struct ecicode {
    int16_t op;     /* ECI_EXP_OP_ */
    int16_t index;  /* function number, constant index, array index, ... */
    int16_t count;  /* function arguments or list items; SQL column position */
    int16_t stpos;  /* SQL statistic position */
    const char *text;       /* token text the node was made from */
    ecivar_t *var;          /* variable or constant the node loads */
    struct ecicode *left;   /* SQL trees and lists */
    struct ecicode *right;
    struct ecicode *next;   /* creation order */
    /* Last node of the left-link (ltail) and right-link (rtail) chain that
     * starts here, so that appending to a list costs the same at any
     * length. Kept by eci_exp_code_list and eci_exp_code_list2 only. */
    struct ecicode *ltail;
    struct ecicode *rtail;
} ecicode_t;

/* One entry of an expression's list of variable references. */
typedef struct ecivref {
    ecivar_t *var;
    struct ecivref *next;
} ecivref_t;

struct ecigvartbl;
struct eciexpr;

#define ECI_EXP_STACK_MAX 64

/* Hook for the SQL nodes (operation codes 200 to 251, and ANY, ALL and
 * ARRAY, 52 to 54) of the tree evaluator: runs one node in the given mode
 * with the record's stack, after its children. Returns 0, or -1 after
 * recording an error. Null: such nodes fail with 49001. IN and NOT IN are
 * evaluated by the walk itself. */
typedef int (*eci_exp_sql_node_fn)(struct eciexpr *expr, ecicode_t *node, void *cursor, int mode);

/* The compiled form behind an expression handle. */
typedef struct eciexpr {
    int32_t kind; /* 0 expression language, 1 SQL statement */

    /* Compile state. */
    char *text;       /* copy of the statement text */
    const char *tend; /* its terminator */
    char *tok;        /* token texts, one after another, each terminated */
    size_t toksize;   /* capacity of tok */
    const char *pos;  /* scan position in text */
    size_t tokpos;    /* write position in tok */
    int32_t line;     /* SQL: newlines seen in white space */
    int32_t lex_err;  /* SQL: code, character and position of the last */
    int32_t lex_errch;/* scanning error */
    int32_t lex_errpos;

    ecicode_t *first;
    ecicode_t *last;
    int32_t ncode;

    ecival_t stack[ECI_EXP_STACK_MAX];
    int32_t depth;

    ecivref_t *refs;    /* variable references, newest first */
    ecivar_t *locals;   /* literals, constants and local variables */
    struct ecigvartbl *gvt;

    void **tmpv;        /* SQL lists */
    int32_t tmpcap;

    /* Tree evaluation's explicit stack, sized to the node count the first
     * time a tree is walked and reused afterwards. */
    ecicode_t **walk;
    int32_t walkcap;
    eci_exp_sql_node_fn sql_node;

    /* The node list translated for the stack machine when the text is
     * compiled (exp_prog.cpp): loads folded into the operators that use
     * them. Stands for the list only while prog_ncode equals ncode. */
    void *prog;
    int32_t nprog;
    int32_t prog_ncode;

    void *db;
} eciexpr_t;

/* Tree evaluation modes. */
#define ECI_EXP_MODE_COND 0
#define ECI_EXP_MODE_VALUE 1
#define ECI_EXP_MODE_PREP_WHERE 2
#define ECI_EXP_MODE_PREP_SELECT 3
#define ECI_EXP_MODE_PREP_HAVING 4

/* Time literal record. */
typedef struct ecitmlit {
    uint16_t year;
    uint8_t month, day, hour, minute, second, zero;
    int32_t usec;
} ecitmlit_t;

/* --- records ------------------------------------------------------------ */

/* Compiles text (kind 0: the expression language) against the global
 * variable table gvt (may be null). Null after recording an error: 149018
 * for a missing or empty text, the scanner's and parser's codes otherwise. */
eciexpr_t *eci_exp_expr_create(const char *text, struct ecigvartbl *gvt, int kind, void *db);
void eci_exp_expr_dispose(eciexpr_t *expr);
int eci_exp_expr_alloc_tmpvarr_int(eciexpr_t *expr, int n);

/* --- code generation ---------------------------------------------------- */

ecicode_t *eci_exp_code_gen(eciexpr_t *expr, int op, int index, int count, int stpos, const char *text,
                            ecicode_t *left, ecicode_t *right);
ecicode_t *eci_exp_code_list(ecicode_t *first, ecicode_t *more);
ecicode_t *eci_exp_code_list2(ecicode_t *first, ecicode_t *more);
int eci_exp_code_list_count(const ecicode_t *first);
int eci_exp_code_list2_count(const ecicode_t *first);
int eci_exp_code_str_blen(const char *text, int limit);

/* --- evaluation --------------------------------------------------------- */

/* Condition: *truth 1, 0 or -1. Value: *value points at the popped stack
 * entry, valid until the next evaluation of expr. 0 or -1. */
int eci_exp_code_run_cond(eciexpr_t *expr, int *truth);
int eci_exp_code_run_expr(eciexpr_t *expr, ecival_t **value);
int eci_exp_code_run_cond_query(eciexpr_t *expr, ecicode_t *tree, void *cursor, int *truth);
int eci_exp_code_run_expr_query(eciexpr_t *expr, ecicode_t *tree, void *cursor, ecival_t **value);
int eci_exp_code_run_prep_query(eciexpr_t *expr, ecicode_t *tree, void *cursor, ecival_t **value, int reset,
                                int mode);

/* Operators: 0, or -1 after recording an error. res may be one of the
 * operands: each reads its operands before it writes the result. */
int eci_exp_eval_calc(int op, const ecival_t *l, const ecival_t *r, ecival_t *res);
int eci_exp_eval_sign(int op, const ecival_t *v, ecival_t *res);
int eci_exp_eval_and(const ecival_t *l, const ecival_t *r, ecival_t *res);
int eci_exp_eval_or(const ecival_t *l, const ecival_t *r, ecival_t *res);
int eci_exp_eval_not(const ecival_t *v, ecival_t *res);
int eci_exp_eval_cmp(int op, const ecival_t *l, const ecival_t *r, ecival_t *res);
int eci_exp_eval_isnull(int op, const ecival_t *v, ecival_t *res);
int eci_exp_eval_like(int op, const ecival_t *v, const char *pattern, ecival_t *res);
int eci_exp_eval_assign(const ecival_t *var, const ecival_t *v, ecival_t *res, struct ecigvartbl *gvt);

/* --- scanning and parsing ----------------------------------------------- */

/* Token kinds beyond single characters (which are their own byte). */
enum {
    ECI_EXP_TK_END = 0,
    ECI_EXP_TK_FUNC = 258,
    ECI_EXP_TK_MCONST,
    ECI_EXP_TK_IDENT,
    ECI_EXP_TK_STRING,
    ECI_EXP_TK_INT,
    ECI_EXP_TK_REAL,
    ECI_EXP_TK_TIME,
    ECI_EXP_TK_NULL,
    ECI_EXP_TK_OR,
    ECI_EXP_TK_AND,
    ECI_EXP_TK_NOT,
    ECI_EXP_TK_IS,
    ECI_EXP_TK_ASSIGN,
    ECI_EXP_TK_GE,
    ECI_EXP_TK_LE,
    ECI_EXP_TK_NE,
    ECI_EXP_TK_UMINUS, /* precedence of unary minus; never scanned */
    ECI_EXP_TK_ERROR
};

/* Value of a token: the text in the token buffer, or a number. */
typedef union ecitokval {
    const char *text;
    int num;
} ecitokval_t;

/* A keyword table row. */
typedef struct ecikw {
    const char *name;
    int token;
    int sub;
} ecikw_t;

int eci_exp_yylex(ecitokval_t *val, eciexpr_t *st);
int eci_exp_yyparse(eciexpr_t *st);
void eci_exp_yyerror(eciexpr_t *st, const char *msg);
int eci_exp_lex_follow(eciexpr_t *st, int second, int yes, int no);
int eci_exp_lex_follow2(eciexpr_t *st, int first, int second, int tok1, int tok2, int no);
const ecikw_t *eci_exp_lex_kw(const char *name, const ecikw_t *table, int rows);
const char *eci_exp_lex_str(eciexpr_t *st, int quote);
const char *eci_exp_lex_unk(eciexpr_t *st);
/* 11 date, 12 date and time, 13 with microseconds, -1 not a valid time
 * (149018 recorded only for a missing argument). */
int eci_exp_data_time_stoi(const char *text, int len, ecitmlit_t *out);
/* The same for callers outside the engine: clears the saved error first
 * (unless ECI_ERROR_CLEAR_SELF is on) and saves the error on failure. */
int eci_exp_time_stoi(const char *text, int len, ecitmlit_t *out);
int64_t eci_exp_cvt_ts_unit(int unit, int64_t count);

/* --- functions and constants -------------------------------------------- */

#define ECI_EXP_FUNC_COUNT 35
#define ECI_EXP_MCONST_COUNT 13

typedef struct ecifunc {
    const char *name;
    int16_t num;
    int8_t kind;   /* 0 mathematical, 1 special, 2 aggregate */
    int8_t amin;
    int8_t amax;
    int8_t rtype;  /* result type, -1 the chosen argument's */
    int8_t akind[5];
    int8_t key;    /* 0 both languages, 2 SQL only */
} ecifunc_t;

const ecifunc_t *eci_exp_func_lookup(const char *name, int key);
const ecifunc_t *eci_exp_func_desc(int num);
/* Runs a function on argument pointers (first argument first). A text
 * result (the time formatting functions) lies in a buffer of the calling
 * thread, valid until its next call; compiled expressions give each call
 * node a buffer of its own instead. */
int eci_exp_func_exec(const ecifunc_t *f, int argc, ecival_t **args, ecival_t *res);
/* An aggregate's field of a basic statistics record as a double; null for
 * any other function. Both with flag ECI_EXP_F_CALC. Returns 0. */
struct tsf_rts_basic;
int eci_exp_stat_basic_func(const ecifunc_t *f, const struct tsf_rts_basic *basic, ecival_t *res);
double eci_exp_math_const(int index);
const char *eci_exp_math_const_name(int index);

/* --- global variables and column aliases ------------------------------- */

/* Alias entry flags. */
#define ECI_EXP_AL_CHANGED 0x01 /* added or changed since the aliases were loaded */
#define ECI_EXP_AL_COLCHG 0x02  /* a loaded entry whose column was changed */
#define ECI_EXP_AL_REMOVED 0x04
#define ECI_EXP_AL_LOADED 0x08  /* loaded from the system dictionary */
#define ECI_EXP_AL_PERSIST 0x10 /* to be written to the system dictionary */

/* Names are 255 bytes at most; the entry array starts with this many and doubles. */
#define ECI_EXP_ALIAS_NAME_MAX 255
#define ECI_EXP_ALIAS_GROW 64

typedef struct ecialias {
    char *alias;    /* own copies */
    char *column;
    uint32_t flags; /* ECI_EXP_AL_ */
} ecialias_t;

/* Texts and binary data a global variable holds are at most this long,
 * terminator included. */
#define ECI_EXP_GVAR_DATA_MAX 128

/* The process-wide table of PVAR0.. and GVAR0.. and the column aliases.
 *
 * Locking: the variables' values and the alias entries are changed from
 * component threads while queries and windows read them, so every read or
 * change of them holds eci_exp_gvar_lock() (one mutex, never held while
 * taking another engine lock). The counts, the variable array, the names
 * and db are fixed once the table is made and read without it. */
typedef struct ecigvartbl {
    int32_t pcount;
    int32_t gcount;
    int32_t count;  /* pcount + gcount, checked at creation */
    ecivar_t *vars; /* PVAR0.. then GVAR0..; values guarded by the lock */
    char *names;    /* 33 bytes per variable */
    void *db;       /* bound once by eci_exp_gvar_set_db */

    /* Column aliases, guarded by the lock. */
    int32_t acap;
    int32_t acount;
    ecialias_t *aliases;
    void *retired;  /* column names replaced while a reader may hold them */
    void *aindex;   /* the live entries by alias and by column (exp_alias.cpp) */
} ecigvartbl_t;

/* Where changed PVARs and alias work go when they are saved: the system
 * dictionary of the database the table is bound to. Slots return 0, or -1
 * after recording an error. */
typedef struct ecigvardict {
    /* Writes a PVAR's stored form under its name. */
    int (*save_pvar)(void *db, const char *name, const void *sdat, int32_t len);
    /* Writes (flags without ECI_EXP_AL_REMOVED) or deletes an alias. */
    int (*save_alias)(void *db, const char *alias, const char *column, uint32_t flags);
} ecigvardict_t;

/* Creates the table once from "GVAR_MAX_COUNT=n;PVAR_MAX_COUNT=n;" (each
 * at least 32); a second call returns 0. -1 with 149026 (GVAR) or 149027
 * (PVAR) when a count or both together do not fit, 1 when memory is short. */
int eci_exp_gvar_init(const char *init);
void eci_exp_gvar_end(void);
ecigvartbl_t *eci_exp_gvar_desc(void);
ecigvartbl_t *eci_exp_gvar_set_db(void *db);
void eci_exp_gvar_lock(void);
void eci_exp_gvar_unlock(void);
/* True when name begins with GVAR, PVAR, $GVAR or $PVAR (any case). */
int eci_exp_gvar_is_global(const char *name);
ecivar_t *eci_exp_gvar_get_int(ecigvartbl_t *gvt, const char *name);
int eci_exp_gvar_clear_int(ecigvartbl_t *gvt, const char *name);
int eci_exp_gvar_set_value_int(ecigvartbl_t *gvt, const char *name, int type, const void *value, int32_t len);
int eci_exp_gvar_set_vdat_int(ecivar_t *var, int type, const void *data, int32_t len);
int eci_exp_gvar_copy_int(ecivar_t *var, const ecival_t *v, ecigvartbl_t *gvt);
int eci_exp_gvar_get_value_int(ecigvartbl_t *gvt, const char *name, int *type, void *buf, int32_t buflen,
                               int32_t *len);
int eci_exp_gvar_get_value_int2(ecivar_t *var, int *type, void *buf, int32_t buflen, int32_t *len);
/* Stored form: type (1 byte), payload length (2 bytes, host order),
 * payload. set_sdat checks the form against sdat_len before reading it. */
int eci_exp_gvar_create_sdat_int(ecivar_t *var, void *buf, int32_t buflen, int32_t *len);
int eci_exp_gvar_set_sdat_int(ecigvartbl_t *gvt, const char *name, const void *sdat, int32_t sdat_len);
/* Installs where eci_exp_gvar_save writes (null: nowhere yet). */
void eci_exp_gvar_set_dict(const ecigvardict_t *dict);
/* Hands every changed PVAR and every alias with work to the installed
 * dictionary and clears their marks; without one, leaves the marks and
 * returns 0. The count saved, or -1. */
int eci_exp_gvar_save(ecigvartbl_t *gvt);

int eci_exp_alias_set_int(ecigvartbl_t *gvt, const char *alias, const char *column, int replace, int persist);
int eci_exp_alias_unset_int(ecigvartbl_t *gvt, const char *alias, int persist);
/* The column named by alias, or null. The text stays valid until the
 * table ends, even when the alias is changed or removed meanwhile. */
const char *eci_exp_alias_search_name_int(ecigvartbl_t *gvt, const char *name);

/* --- the public interface ---------------------------------------------- *
 *
 * Calls marked (p) clear the calling thread's saved error first (unless
 * ECI_ERROR_CLEAR_SELF is on) and save the error when they fail. A name
 * beginning with GVAR, PVAR, $GVAR or $PVAR (any case), and any name
 * without an expression, is a global variable; other names are looked up
 * among the expression's variables. */

typedef eciexpr_t eci_exp_t;
typedef ecivar_t eci_exp_var_t;

/* Returned by value; advanced by eci_exp_var_iter_next. */
typedef struct eci_exp_var_iter {
    uintptr_t pos;   /* next reference entry, or next global index */
    eci_exp_t *expr; /* null: the global variables */
} eci_exp_var_iter_t;

/* Compiles against the global-variable table. Null after recording an
 * error (149018 empty text, 149012 syntax, ...). */
eci_exp_t *eci_exp_create(const char *text);
void eci_exp_destroy(eci_exp_t *expr);
/* (p) 1 condition, 2 value expression, 0 syntax error (no error left
 * behind), -1 any other failure. */
int eci_exp_check(const char *text);
/* 1 condition, 2 value expression, -1 with 49001. */
int eci_exp_get_type(const eci_exp_t *expr);
/* (p) 1 true, 0 false, 2 unknown, -1 error. */
int eci_exp_run_cond(eci_exp_t *expr);
/* (p) The result converted to type 16 (signed 64-bit), 17 (unsigned) or
 * any other (double) into the 8 bytes at out: 0; 1 for a null result (out
 * untouched); -1 (149019 when the result is not a number). */
int eci_exp_run_expr(eci_exp_t *expr, int type, void *out);
/* (p) The result as the number it is, unconverted: *type 16 (signed 64-bit),
 * 17 (unsigned 64-bit) or 8 (double), its 8 bytes at out: 0; 1 for a null
 * result (out and *type untouched); -1 (149019 when the result is not a
 * number). A caller narrowing the result can tell -1 from 2^64 - 1 this way. */
int eci_exp_run_number(eci_exp_t *expr, int *type, void *out);
/* (p) Null with 149030 when absent. */
eci_exp_var_t *eci_exp_search_var(eci_exp_t *expr, const char *name);
/* (p) Data types are the column data type codes: 1-3 int8..int32, 4-6
 * uint8..uint32, 23 boolean, 7 float, 8 double, 16 int64, 17 uint64, 11
 * date, 12 date and time, 13 timestamp (time record), 9 text, 21 binary.
 * A local variable refers to text and binary data without copying it: the
 * caller keeps them unchanged until the expression has been evaluated. */
int eci_exp_dset_var(eci_exp_var_t *var, int type, const void *data, int32_t len);
int eci_exp_dget_var(eci_exp_var_t *var, int *type, void *buf, int32_t buflen, int32_t *len);
int eci_exp_set_var(eci_exp_t *expr, const char *name, int type, const void *data, int32_t len);
int eci_exp_get_var(eci_exp_t *expr, const char *name, int *type, void *buf, int32_t buflen, int32_t *len);
int eci_exp_set_var_int(eci_exp_t *expr, const char *name, int64_t value);
int eci_exp_set_var_uint(eci_exp_t *expr, const char *name, uint64_t value);
int eci_exp_set_var_dbl(eci_exp_t *expr, const char *name, double value);
int eci_exp_set_var_str(eci_exp_t *expr, const char *name, const char *value);
/* (p) Sets a global variable to the integer 0. */
int eci_exp_clear_gvar(const char *name);
/* An expression's variables, newest first, each once (globals included);
 * with null, every global variable, PVARs first. */
eci_exp_var_iter_t eci_exp_var_iterator(eci_exp_t *expr);
eci_exp_var_t *eci_exp_var_iter_next(eci_exp_var_iter_t *it);
const char *eci_exp_var_name(const eci_exp_var_t *var);

/* Internal calls behind them, also used by the SQL dialect (errors are
 * recorded, not saved). */
ecivar_t *eci_exp_var_search(eciexpr_t *expr, const char *name, int aidx);
int eci_exp_var_set_direct(ecivar_t *var, int type, const void *data, int32_t len);
int eci_exp_var_set_value(eciexpr_t *expr, const char *name, int type, const void *data, int32_t len);
int eci_exp_varr_set(eciexpr_t *expr, const char *name, int type, const void *data, int32_t len);
int eci_exp_var_get_direct(ecivar_t *var, int *type, void *buf, int32_t buflen, int32_t *len);
int eci_exp_var_get_i64(const ecival_t *v, void *out);
int eci_exp_var_get_ui64(const ecival_t *v, void *out);
int eci_exp_var_get_double(const ecival_t *v, void *out);

#ifdef __cplusplus
}
#endif

#endif /* ECI_EXP_H */
