/*
 * Helpers of the SQL tests: compiling a statement against the process's
 * global variables, and a statement's tree written compactly.
 *
 * A node prints as its operation, then "#index", "/count" and ":text"
 * where they are set, then its children in brackets: "(left)" or
 * "(left, right)", an absent left child written "-". So
 * SELECT a FROM cvdb prints 200(240(250(220:a), 230)).
 */
#ifndef CORVANTA_SQL_TEST_UTIL_H
#define CORVANTA_SQL_TEST_UTIL_H

#include <string>

#include "../../expr/tests/exp_test_util.h"
#include "eci_exp.h"
#include "eci_sql.h"

/* Asked anew at each use: the expression tests end the table and make it
 * again, so a pointer kept from the first use may point at a freed one. */
inline ecigvartbl_t *sql_test_gvt() { return test_gvt(); }

struct Statement {
    eciexpr_t *e;
    explicit Statement(const char *text, bool globals = true)
        : e(eci_exp_expr_create(text, globals ? sql_test_gvt() : nullptr, 1, nullptr))
    {
    }
    ~Statement() { eci_exp_expr_dispose(e); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

inline std::string tree(const ecicode_t *n)
{
    if (n == nullptr) return "-";
    std::string s = std::to_string(n->op);
    if (n->index != 0) s += "#" + std::to_string(n->index);
    if (n->count != 0) s += "/" + std::to_string(n->count);
    if (n->text != nullptr) s += ":" + std::string(n->text);
    if (n->left != nullptr || n->right != nullptr) {
        s += "(" + tree(n->left);
        if (n->right != nullptr) s += ", " + tree(n->right);
        s += ")";
    }
    return s;
}

/* The statement node's tree; "" when nothing was built. */
inline std::string statement_tree(const eciexpr_t *e) { return e->last != nullptr ? tree(e->last) : ""; }

#endif /* CORVANTA_SQL_TEST_UTIL_H */
