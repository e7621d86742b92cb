/*
 * Helpers of the expression tests: compiling a text against the process's
 * global variables, and the compiled node list written as its operation
 * codes.
 */
#ifndef CORVANTA_EXP_TEST_UTIL_H
#define CORVANTA_EXP_TEST_UTIL_H

#include <string>

#include "eci_exp.h"

#define TEST_GVAR_INIT "GVAR_MAX_COUNT=40;PVAR_MAX_COUNT=;"

/* The process's global-variable table, made when absent (a test that ends
 * it to try other counts leaves it absent). */
inline ecigvartbl_t *test_gvt()
{
    if (eci_exp_gvar_desc() == nullptr) eci_exp_gvar_init(TEST_GVAR_INIT);
    return eci_exp_gvar_desc();
}

struct Compiled {
    eciexpr_t *e;
    explicit Compiled(const char *text, bool globals = true)
        : e(eci_exp_expr_create(text, globals ? test_gvt() : nullptr, 0, nullptr))
    {
    }
    ~Compiled() { eci_exp_expr_dispose(e); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};

/* "105 100 30 2": the operation of every node in creation order. */
inline std::string node_ops(const eciexpr_t *e)
{
    std::string s;
    for (const ecicode_t *n = e->first; n != nullptr; n = n->next) {
        if (!s.empty()) s += ' ';
        s += std::to_string(n->op);
    }
    return s;
}

#endif /* CORVANTA_EXP_TEST_UTIL_H */
