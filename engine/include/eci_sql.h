/*
 * eci_sql.h - the engine's SQL dialect: scanner, parser, the statement
 * and term nodes it builds, and the quoting of names for statement texts.
 *
 * A statement is compiled by eci_exp_expr_create with kind 1: the SQL
 * scanner and parser below fill the same expression record and node list
 * as the expression language, and also link the nodes as a tree. The last
 * node is the statement node; a text that is only ";" builds no node.
 *
 * Statement trees (left / right children; "chain" means right links):
 *
 *   200 SELECT      left 240; right: chain of the clauses present, in the
 *                   order 241, 243, 244 (HAVING follows its GROUP BY, which
 *                   is also its right child), 242, 245
 *   210 ALIAS       index 1 with cvdb; left column (220/221); right alias
 *   211 UNALIAS     index 1 with cvdb; left the alias name (220/221)
 *   212 SET         left the global variable (105); right the literal
 *                   (100/101/102; a leading minus is part of its text)
 *   213 SHOW ALIAS  left 242 or nothing
 *   240 select-from left: chain of 250 (null for * or no list); right 230
 *   241 WHERE       left the condition
 *   242 ORDER BY    index 1 for DESC; text the ordering name (SHOW only)
 *   243 GROUP BY    index 260 TUMBLING / 261 VCHG; count the unit code;
 *                   left the length (100) or the column, whose own left
 *                   holds the optional length (100); right 244
 *   244 HAVING      left the condition
 *   245 LIMIT       left the row count (100), whose left is the offset
 *   230 source      index 0 cvdb, 1 cvdb.mem, 2 cvdb.file
 *
 * Terms: 220 column (text the name), 221 element (index element + 1),
 * 222 pseudo-column (index 0 _ts, 1 _wid, 2 _rflg), 223 TOP, 224 LAST,
 * 226 COUNT (text null for *), 232 time base (index 0 integer, 1 text,
 * 2 NOW; text as written), 233 time with offset (left the base, index 1
 * for +, text the count, count the unit), 250 list item (left the item,
 * right the next item), 251 time condition (index the comparison 20-25,
 * left the time). The operators are those of the expression language,
 * plus 28/29 LIKE (text the pattern), 50/51 IN (index the item count, at
 * most 32767; left the operand, right the list), 52/53 ANY/ALL (index the
 * comparison, right the column) and 54 ARRAY (index the comparison, count
 * the items, right the list). Functions are 40 with their arguments as a
 * chain of 250 under left; IF is function 15 with three.
 */
#ifndef ECI_SQL_H
#define ECI_SQL_H

#include <stddef.h>

#include "eci_exp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statement and term nodes. */
enum {
    ECI_SQL_OP_SELECT = 200,
    ECI_SQL_OP_ALIAS = 210,
    ECI_SQL_OP_UNALIAS = 211,
    ECI_SQL_OP_SET = 212,
    ECI_SQL_OP_SHOW = 213,
    ECI_SQL_OP_COLUMN = 220,
    ECI_SQL_OP_ELEM = 221,
    ECI_SQL_OP_PSEUDO = 222,
    ECI_SQL_OP_TOP = 223,
    ECI_SQL_OP_LAST = 224,
    ECI_SQL_OP_COUNT = 226,
    ECI_SQL_OP_SOURCE = 230,
    ECI_SQL_OP_TIME = 232,
    ECI_SQL_OP_TIME_OFS = 233,
    ECI_SQL_OP_SELFROM = 240,
    ECI_SQL_OP_WHERE = 241,
    ECI_SQL_OP_ORDER = 242,
    ECI_SQL_OP_GROUP = 243,
    ECI_SQL_OP_HAVING = 244,
    ECI_SQL_OP_LIMIT = 245,
    ECI_SQL_OP_ITEM = 250,
    ECI_SQL_OP_TIMECOND = 251
};

/* Window kinds of a GROUP BY node's index. */
#define ECI_SQL_GROUP_TUMBLING 260
#define ECI_SQL_GROUP_VCHG 261

/* Token kinds beyond single characters (their own byte) and "!". */
enum {
    ECI_SQL_TK_END = 0,
    ECI_SQL_TK_IDENT = 258, /* text: plain or double-quoted name */
    ECI_SQL_TK_STRING,      /* text: single-quoted */
    ECI_SQL_TK_INT,         /* text */
    ECI_SQL_TK_REAL,        /* text */
    ECI_SQL_TK_GVAR,        /* text: $GVARn or $PVARn as written */
    ECI_SQL_TK_FUNC,        /* num: function number */
    ECI_SQL_TK_MCONST,      /* num: constant index */
    ECI_SQL_TK_UNIT,        /* num: time unit code 0-5 */
    ECI_SQL_TK_PSEUDO,      /* num: 1 _wid, 2 _rflg */
    ECI_SQL_TK_LE,
    ECI_SQL_TK_GE,
    ECI_SQL_TK_NE,          /* <> and != */
    ECI_SQL_TK_ERROR,       /* a scanning error, saved in the record */
    /* Keywords. */
    ECI_SQL_TK_TS,
    ECI_SQL_TK_ALIAS,
    ECI_SQL_TK_ALL,
    ECI_SQL_TK_AND,
    ECI_SQL_TK_ANY,
    ECI_SQL_TK_ARRAY,
    ECI_SQL_TK_AS,
    ECI_SQL_TK_ASC,
    ECI_SQL_TK_BETWEEN,
    ECI_SQL_TK_BY,
    ECI_SQL_TK_COUNT,
    ECI_SQL_TK_CVDB,
    ECI_SQL_TK_DESC,
    ECI_SQL_TK_EXCLUSIVE,
    ECI_SQL_TK_FILE,
    ECI_SQL_TK_FROM,
    ECI_SQL_TK_GROUP,
    ECI_SQL_TK_HAVING,
    ECI_SQL_TK_IF,
    ECI_SQL_TK_IN,
    ECI_SQL_TK_INCLUSIVE,
    ECI_SQL_TK_INTO,
    ECI_SQL_TK_IS,
    ECI_SQL_TK_LAST,
    ECI_SQL_TK_LIKE,
    ECI_SQL_TK_LIMIT,
    ECI_SQL_TK_MEM,
    ECI_SQL_TK_NOT,
    ECI_SQL_TK_NOW,
    ECI_SQL_TK_NULL,
    ECI_SQL_TK_OFFSET,
    ECI_SQL_TK_OR,
    ECI_SQL_TK_ORDER,
    ECI_SQL_TK_SELECT,
    ECI_SQL_TK_SET,
    ECI_SQL_TK_SHOW,
    ECI_SQL_TK_TO,
    ECI_SQL_TK_TOP,
    ECI_SQL_TK_TUMBLING,
    ECI_SQL_TK_UNALIAS,
    ECI_SQL_TK_VCHG,
    ECI_SQL_TK_WHERE
};

/* The keyword table: 63 rows sorted by name without regard to case; each
 * row's token field holds the token in its low 16 bits and the sub-value
 * (constant index, unit code, pseudo-column) shifted left by 16. */
#define ECI_SQL_KW_ROWS 63
extern const ecikw_t eci_sql_keywords[ECI_SQL_KW_ROWS];

/* Next token of st's text. A scanning error is saved in st (lex_err,
 * lex_errch, and lex_errpos: the byte offset in the text, or for 170008
 * the offset of the name in the token buffer) and returned as
 * ECI_SQL_TK_ERROR; nothing is recorded until eci_sql_yyerror. */
int eci_sql_yylex(ecitokval_t *val, eciexpr_t *st);

/* Parses st's text as one statement and builds its nodes: 0, 1 on a
 * syntax or generation error (recorded), 2 when the parser's stack is
 * exhausted (recorded as a syntax error). */
int eci_sql_yyparse(eciexpr_t *st);

/* Records the scanning error saved in st, or 171001 with the byte count
 * from the text's start to the scan position. */
void eci_sql_yyerror(eciexpr_t *st, const char *msg);

/* Writes name as a double-quoted SQL name into out (at most outsize bytes
 * with the terminator; nothing when out is null or outsize 0): each '"'
 * doubled and each '\' written as "\\", so that the scanner reads back
 * exactly the len bytes given. Returns the length of the whole quoted
 * name without the terminator (a larger result than outsize - 1 means it
 * was cut), or -1 with 149018 when name is null or holds a zero byte. */
int eci_sql_quote_name(const char *name, size_t len, char *out, size_t outsize);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SQL_H */
