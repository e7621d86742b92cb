/*
 * exp_expr.cpp - the expression record: creation (text copy, token buffer,
 * parse) and disposal.
 *
 * Disposal walks the node list and the variable lists by iteration: a
 * compiled text of a million nodes is freed without deep recursion.
 */
#include <string.h>

#include "eci_exp.h"
#include "eci_sql.h"
#include "exp_int.h"

extern "C" {

eciexpr_t *eci_exp_expr_create(const char *text, ecigvartbl_t *gvt, int kind, void *db)
{
    if (text == nullptr || text[0] == '\0') {
        exp_fail(149018);
        return nullptr;
    }
    if (kind != 0 && kind != 1) {
        exp_fail(149018);
        return nullptr;
    }
    eciexpr_t *e = (eciexpr_t *)exp_alloc(sizeof *e);
    if (e == nullptr) {
        exp_fail(1);
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    e->kind = kind;
    e->gvt = gvt;
    e->db = db;
    size_t len = strlen(text);
    e->text = (char *)exp_alloc(len + 1);
    e->toksize = 2 * len + 2;
    e->tok = (char *)exp_alloc(e->toksize);
    if (e->text == nullptr || e->tok == nullptr) {
        exp_fail(1);
        eci_exp_expr_dispose(e);
        return nullptr;
    }
    memcpy(e->text, text, len + 1);
    e->tend = e->text + len;
    e->pos = e->text;
    // Kind 1 is an SQL statement, read by the SQL dialect's parser into
    // the same record; it is walked as a tree, so no program is folded.
    if (kind == 1 ? eci_sql_yyparse(e) != 0 : (eci_exp_yyparse(e) != 0 || !exp_prog_build(e))) {
        eci_exp_expr_dispose(e);
        return nullptr;
    }
    return e;
}

void eci_exp_expr_dispose(eciexpr_t *e)
{
    if (e == nullptr) return;
    for (ecicode_t *n = e->first; n != nullptr;) {
        ecicode_t *next = n->next;
        exp_free(n);
        n = next;
    }
    for (ecivref_t *r = e->refs; r != nullptr;) {
        ecivref_t *next = r->next;
        exp_free(r);
        r = next;
    }
    for (ecivar_t *v = e->locals; v != nullptr;) {
        ecivar_t *next = v->next;
        exp_free(v->buf);
        exp_free(v);
        v = next;
    }
    exp_free(e->tmpv);
    exp_free(e->walk);
    exp_free(e->prog);
    exp_free(e->text);
    exp_free(e->tok);
    exp_free(e);
}

int eci_exp_expr_alloc_tmpvarr_int(eciexpr_t *e, int n)
{
    if (e->tmpv != nullptr && e->tmpcap > n) return 0;
    void **a = (void **)exp_alloc(sizeof(void *) * (uint64_t)(n + 10));
    if (a == nullptr) {
        exp_fail(1);
        return -1;
    }
    memset(a, 0, sizeof(void *) * (uint64_t)(n + 10));
    exp_free(e->tmpv);
    e->tmpv = a;
    e->tmpcap = n + 10;
    return 0;
}

} // extern "C"
