/*
 * Fuzz target of the SQL dialect. The input is the statement text, as it
 * arrives over HTTP. A text either compiles or fails with one of the
 * dialect's codes recorded (scanning 170xxx, syntax 171001, time condition
 * under OR 172040, or the code generator's own); a compiled text ends
 * with a statement node (or is ";" and has none); its tree reaches only
 * nodes of its own list and holds no cycle. The WHERE and HAVING
 * conditions and the select items are then evaluated twice each, with
 * column terms standing in as nulls and ANY, ALL and ARRAY as unknown,
 * and must give the same answers both times within the 64-value stack.
 *
 * The output labels of the text are either refused with 172035 or are
 * non-empty pieces of it, trimmed.
 *
 * The input is also taken as a name: quoted by eci_sql_quote_name into an
 * ALIAS statement, it must come back from the parser unchanged, or the
 * statement must be refused for a byte that begins no character.
 */
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "eci_exp.h"
#include "eci_sql.h"
#include "eci_mem.h"
#include "fuzz_util.h"
#include "sdts_sql.h"

namespace {

ecigvartbl_t *globals()
{
    static ecigvartbl_t *t = [] {
        FUZZ_CHECK(eci_exp_gvar_init(nullptr) == 0);
        return eci_exp_gvar_desc();
    }();
    return t;
}

bool push(eciexpr_t *e, const ecival_t &v)
{
    if (e->depth >= ECI_EXP_STACK_MAX) {
        eci_error_set(nullptr, 0, 49013, 0, nullptr, nullptr, 0);
        return false;
    }
    e->stack[e->depth++] = v;
    return true;
}

/* Column terms and aggregates read as nulls, pseudo-columns as a time
 * stamp, ANY, ALL and ARRAY as unknown over their operands. */
int stand_in(eciexpr_t *e, ecicode_t *n, void *, int)
{
    ecival_t v{};
    switch (n->op) {
    case ECI_SQL_OP_PSEUDO:
        v.type = ECI_EXP_T_UINT;
        v.flags = ECI_EXP_F_PSEUDO;
        v.w.u = 1700000000000000000ull;
        return push(e, v) ? 0 : -1;
    case ECI_EXP_OP_ANY:
    case ECI_EXP_OP_ALL:
    case ECI_EXP_OP_ARRAY: {
        // ARRAY's list items were pushed after its operand.
        int pop = n->op == ECI_EXP_OP_ARRAY ? 1 + eci_exp_code_list2_count(n->right) : 2;
        FUZZ_CHECK(e->depth >= pop);
        e->depth -= pop;
        v.type = ECI_EXP_T_INT;
        v.flags = ECI_EXP_F_TRUTH;
        v.w.i = -1;
        return push(e, v) ? 0 : -1;
    }
    case ECI_EXP_OP_FUNC: // an aggregate: its arguments give way to a null
        FUZZ_CHECK(e->depth >= n->count);
        e->depth -= n->count;
        v.flags = ECI_EXP_F_STAT;
        return push(e, v) ? 0 : -1;
    default:
        v.flags = ECI_EXP_F_COLUMN;
        return push(e, v) ? 0 : -1;
    }
}

bool sql_code(int code)
{
    // Scanning, syntax, the time condition under OR, a global variable
    // without a table or with a bad name or number, memory.
    return (code >= 170001 && code <= 170008) || code == 171001 || code == 172040 ||
           (code >= 149023 && code <= 149027) || code == 1;
}

/* Every node reachable from the statement node is one of the record's,
 * and no path repeats a node. Operands shared by BETWEEN make the tree a
 * graph, so each node is walked once, marked while on the current path. */
void check_tree(const eciexpr_t *e)
{
    std::unordered_map<const ecicode_t *, int> state; // 0 unseen, 1 on the path, 2 done
    for (const ecicode_t *n = e->first; n != nullptr; n = n->next) state[n] = 0;
    FUZZ_CHECK((int32_t)state.size() == e->ncode);
    struct Entry {
        const ecicode_t *n;
        int next; // 0 left, 1 right, 2 leave
    };
    std::vector<Entry> path{{e->last, 0}};
    state[e->last] = 1;
    while (!path.empty()) {
        Entry &t = path.back();
        if (t.next == 2) {
            state[t.n] = 2;
            path.pop_back();
            continue;
        }
        const ecicode_t *child = t.next == 0 ? t.n->left : t.n->right;
        t.next++;
        if (child == nullptr) continue;
        auto it = state.find(child);
        FUZZ_CHECK(it != state.end() && it->second != 1);
        if (it->second == 2) continue;
        it->second = 1;
        path.push_back({child, 0});
    }
}

/* One evaluation's outcome as a comparable number (errors -2). */
int cond(eciexpr_t *e, ecicode_t *tree)
{
    int t = 9;
    if (eci_exp_code_run_cond_query(e, tree, nullptr, &t) != 0) return -2;
    FUZZ_CHECK(t == 1 || t == 0 || t == -1);
    FUZZ_CHECK(e->depth >= 0 && e->depth <= ECI_EXP_STACK_MAX);
    return t;
}

int value(eciexpr_t *e, ecicode_t *tree)
{
    ecival_t *v = nullptr;
    if (eci_exp_code_run_expr_query(e, tree, nullptr, &v) != 0) return -2;
    FUZZ_CHECK(v >= e->stack && v < e->stack + ECI_EXP_STACK_MAX);
    return v->type;
}

void evaluate(eciexpr_t *e)
{
    ecicode_t *s = e->last;
    if (s->op != ECI_SQL_OP_SELECT) return;
    for (ecicode_t *item = s->left->left; item != nullptr; item = item->right)
        FUZZ_CHECK(value(e, item->left) == value(e, item->left));
    for (ecicode_t *c = s->right; c != nullptr; c = c->right)
        if (c->op == ECI_SQL_OP_WHERE || c->op == ECI_SQL_OP_HAVING) FUZZ_CHECK(cond(e, c->left) == cond(e, c->left));
}

void quoted_name(const std::string &name)
{
    std::string q(2 * name.size() + 3, '\0');
    int n = eci_sql_quote_name(name.data(), name.size(), q.data(), q.size());
    FUZZ_CHECK(n >= 2 && (size_t)n < q.size());
    std::string text = "ALIAS " + std::string(q.data(), (size_t)n) + " AS \"x\" INTO CVDB;";
    eciexpr_t *e = eci_exp_expr_create(text.c_str(), globals(), 1, nullptr);
    if (e == nullptr) {
        FUZZ_CHECK(eci_error_last_code() == 170005);
    } else {
        FUZZ_CHECK(e->last->op == ECI_SQL_OP_ALIAS && e->last->left->text != nullptr);
        FUZZ_CHECK(name == e->last->left->text);
    }
    eci_exp_expr_dispose(e);
    eci_error_clear_all();
}

void labels(const std::string &text)
{
    char **l = nullptr;
    int n = sdts_sql_extract_label(text.c_str(), &l);
    if (n < 0) {
        FUZZ_CHECK(l == nullptr && eci_error_last_code() == 172035);
    } else {
        FUZZ_CHECK(n >= 1 && l != nullptr);
        for (int i = 0; i < n; i++) {
            size_t len = strlen(l[i]);
            FUZZ_CHECK(len > 0 && text.find(l[i]) != std::string::npos);
            FUZZ_CHECK(strchr(" \t\n\r", l[i][0]) == nullptr && strchr(" \t\n\r", l[i][len - 1]) == nullptr);
        }
        eci_g_memdrv.mem_free(l);
    }
    eci_error_clear_all();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::string text = fuzz_text(data, size);
    const char *c = text.c_str();
    eciexpr_t *e = eci_exp_expr_create(c, globals(), 1, nullptr);
    if (e == nullptr) {
        int code = eci_error_last_code();
        FUZZ_CHECK(code != 0 && (c[0] == '\0' ? code == 149018 : sql_code(code)));
    } else if (e->last == nullptr) {
        FUZZ_CHECK(e->ncode == 0);
    } else {
        int op = e->last->op;
        FUZZ_CHECK(op == ECI_SQL_OP_SELECT || (op >= ECI_SQL_OP_ALIAS && op <= ECI_SQL_OP_SHOW));
        check_tree(e);
        e->sql_node = stand_in;
        evaluate(e);
    }
    eci_exp_expr_dispose(e);
    eci_error_clear_all();
    labels(std::string(c));
    quoted_name(std::string(c));
    return 0;
}
