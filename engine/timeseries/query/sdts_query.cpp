/*
 * sdts_query.cpp - compiling a SELECT into its query record and opening the
 * query cursor over it: column resolution through the aliases, the output
 * descriptions and labels, the clauses (WHERE with its time conditions,
 * ORDER BY, GROUP BY windows, HAVING, LIMIT), the time range, and freeing.
 *
 * Walks over statement trees use explicit stacks; a statement can hold
 * thousands of nodes (a long IN list) and nothing here recurses.
 */
#include <string.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eci_sql.h"
#include "sdts_db_int.h"
#include "sdts_query_int.h"
#include "sdts_util.h"

namespace {

using sdts::enter;
using sdts::fail;
using sdts::grow_by;
using sdts::leave;
using sdts::mfree;
using sdts::zalloc;

// A null text becomes an empty string here, so a format with %s always gets a readable argument.
void fail_text(int code, const char *fmt, const char *text)
{
    eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, text != nullptr ? text : "");
}

// Only function nodes whose description has kind 2 count. COUNT, TOP and LAST have operators of
// their own and do not pass here, so callers that mean those too must test for them as well.
bool aggregate_func(const ecicode_t *n)
{
    if (n->op != ECI_EXP_OP_FUNC) return false;
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    return f != nullptr && f->kind == 2;
}

bool typical(const ecicode_t *n)
{
    return n->op == ECI_SQL_OP_TOP || n->op == ECI_SQL_OP_LAST || n->op == ECI_SQL_OP_COUNT;
}

/* Every node of a subtree (an operand BETWEEN shares is visited twice). */
template <typename F> bool walk(ecicode_t *root, F &&visit)
{
    if (root == nullptr) return true;
    std::vector<ecicode_t *> stack{root};
    while (!stack.empty()) {
        ecicode_t *n = stack.back();
        stack.pop_back();
        // A visitor that returns false ends the whole walk, not just the branch below this node.
        if (!visit(n)) return false;
        // The right child goes on first so that the left one is popped first: a node is visited,
        // then its left subtree, then its right one.
        if (n->right != nullptr) stack.push_back(n->right);
        if (n->left != nullptr) stack.push_back(n->left);
    }
    return true;
}

// One aggregate anywhere in the tree is enough, so MAX(a) - 1 counts as an aggregate item. The
// visitor stops the walk at the first hit.
bool contains_aggregate(ecicode_t *tree)
{
    bool found = false;
    walk(tree, [&](ecicode_t *n) {
        if (aggregate_func(n) || typical(n)) found = true;
        return !found;
    });
    return found;
}

// Entry 2 wins when its type is set, otherwise entry 0 describes the values. The result refers
// into the column, so it must not outlive it.
const ecidtpar_t &stored_dt(const sdtscol_t *c) { return c->dt[2].type != 0 ? c->dt[2] : c->dt[0]; }

// A scalar reports 1, never 0, so the result can be used directly as a count of values.
int32_t array_size(const sdtscol_t *c)
{
    const ecidtpar_t &dt = stored_dt(c);
    return dt.ecount > 0 ? dt.ecount : 1;
}

/* ---- columns ---- */

int add_col(sdtsquery_t *q, sdtscol_t *c)
{
    // A column named by several terms keeps one position. Columns are only appended, so a position
    // handed out earlier stays valid while later ones are added.
    for (int32_t i = 0; i < q->ncol; i++)
        if (q->cols[i] == c) return i;
    // The limit is tested after the search, so naming a column again still works when the list is
    // full.
    if (q->ncol >= SDTS_QUERY_COLS_MAX) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (q->ncol == q->ccap && !grow_by(q->cols, q->ccap, SDTS_QUERY_COL_GROW)) return -1;
    q->cols[q->ncol] = c;
    return q->ncol++;
}

int add_all_active(sdtsquery_t *q)
{
    // Column slots are numbered from 1 and may be empty, hence the null test below.
    for (int32_t i = 1, top = sdts_col_top(q->db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(q->db, i);
        if (c != nullptr && (c->state & SDTS_CS_ACTIVE) != 0 && add_col(q, c) < 0) return -1;
    }
    return 0;
}

/* ---- families ---- */

/* The length of the family part of the column's name; 0 without one. */
size_t family_len(const sdtsquery_t *q, const sdtscol_t *c)
{
    // The key is read as terminated text, which is done only when key_size is 0. With other keys,
    // or without a family callback, no column has a family and no chains arise.
    if (q->db->col_family == nullptr || q->db->key_size != 0 || c->key == nullptr) return 0;
    const char *name = (const char *)c->key;
    size_t len = q->db->col_family(name);
    // A length beyond the end of the name counts as no family. Otherwise the string views built
    // from it would run past the key.
    return len <= strlen(name) ? len : 0;
}

bool same_values(const sdtscol_t *c, const sdtscol_t *head)
{
    // The row hands out the member's bytes as the head's: they must read alike.
    return stored_dt(c).type == stored_dt(head).type && array_size(c) == array_size(head);
}

/* The chains of the columns at heads, each named through its alias: the
 * other active columns of its family, newest first. One pass over the
 * columns for all of them. 0, or -1 with the error recorded. */
int add_chains(sdtsquery_t *q, const std::vector<int32_t> &heads)
{
    // The keys are views into the columns' own names, not copies; the column state lock held
    // around compile keeps those names in place. Two heads can share a family, so each entry lists
    // several.
    std::unordered_map<std::string_view, std::vector<size_t>> by_family; // into heads
    for (size_t h = 0; h < heads.size(); h++) {
        const sdtscol_t *head = q->cols[heads[h]];
        size_t len = family_len(q, head);
        if (len > 0) by_family[std::string_view((const char *)head->key, len)].push_back(h);
    }
    if (by_family.empty()) return 0;
    std::vector<std::vector<sdtscol_t *>> members(heads.size());
    for (int32_t i = 1, top = sdts_col_top(q->db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(q->db, i);
        // Inactive and temporary columns never become chain members, even when their names belong
        // to the family.
        if (c == nullptr || (c->state & SDTS_CS_ACTIVE) == 0 || (c->state & SDTS_CS_TMP) != 0) continue;
        size_t len = family_len(q, c);
        if (len == 0) continue;
        auto found = by_family.find(std::string_view((const char *)c->key, len));
        if (found == by_family.end()) continue;
        for (size_t h : found->second) {
            const sdtscol_t *head = q->cols[heads[h]];
            // A head is not a member of its own chain. A member may still be the head of another
            // chain, or belong to several.
            if (c != head && same_values(c, head)) members[h].push_back(c);
        }
    }
    for (size_t h = 0; h < heads.size(); h++) {
        std::vector<sdtscol_t *> &m = members[h];
        if (m.empty()) continue;
        // A larger iid_ct sorts first and a larger cid breaks ties: (5, cid 3), (9, cid 1), (5,
        // cid 7) becomes (9, 1), (5, 7), (5, 3).
        std::stable_sort(m.begin(), m.end(), [](const sdtscol_t *a, const sdtscol_t *b) {
            return a->iid_ct != b->iid_ct ? a->iid_ct > b->iid_ct : a->cid > b->cid;
        });
        // All chains share the flat array chain_pos, and each records where its part starts and
        // how long it is. Chains of 2 and then 3 members are stored as first 0, length 2 and first
        // 2, length 3.
        const int32_t first = q->npos;
        for (sdtscol_t *c : m) {
            // A member the statement already names gets its existing position back; others are
            // appended behind the named columns.
            int32_t at = add_col(q, c);
            if (at < 0) return -1;
            if (q->npos == q->pcap && !grow_by(q->chain_pos, q->pcap, SDTS_QUERY_COL_GROW)) return -1;
            q->chain_pos[q->npos++] = at;
        }
        if (q->nchain == q->chcap && !grow_by(q->chains, q->chcap, SDTS_QUERY_COL_GROW)) return -1;
        q->chains[q->nchain++] = {heads[h], first, q->npos - first};
    }
    return 0;
}

// COUNT without a text names no column, so it is left out and does not count as a column
// reference.
bool is_col_term(const ecicode_t *n)
{
    return n->op == ECI_SQL_OP_COLUMN || n->op == ECI_SQL_OP_ELEM || n->op == ECI_SQL_OP_TOP ||
           n->op == ECI_SQL_OP_LAST || (n->op == ECI_SQL_OP_COUNT && n->text != nullptr);
}

/* ---- clauses ---- */

struct Range {
    // An end of 0 means not set yet, and both ends are inclusive. A condition no time can meet
    // sets empty, since it could not be expressed with 0.
    uint64_t st = 0, et = 0;
    bool empty = false;
};

int time_condition(sdtsquery_t *q, const ecicode_t *n, Range *r)
{
    uint64_t t = 0;
    if (sdts_sql_cvt_iso8606_to_epoch(q->db, n->left, &t) != 0) return -1;
    switch (n->index) {
    case ECI_EXP_OP_EQ: // 0 would leave both ends unset: the whole data
        if (t == 0) r->empty = true;
        else r->st = r->et = t;
        break;
    case ECI_EXP_OP_GT:
        // Strict comparisons become inclusive ends: a time > 100 gives st 101. The largest value
        // must be caught first, because t + 1 would wrap to 0 and read as unset. A begin only
        // moves up, so >= 50 after > 100 leaves 101.
        if (t == UINT64_MAX) r->empty = true;
        else if (r->st == 0 || r->st < t + 1) r->st = t + 1;
        break;
    case ECI_EXP_OP_GE:
        if (r->st == 0 || r->st < t) r->st = t;
        break;
    case ECI_EXP_OP_LT:
        // For t = 1 the end t - 1 would be 0, which reads as unset, and for t = 0 it would wrap to
        // the largest time. Both are marked empty instead.
        if (t < 2) r->empty = true;
        else if (r->et == 0 || r->et > t - 1) r->et = t - 1;
        break;
    case ECI_EXP_OP_LE:
        // An end of 0 would be taken for no end at all, so this case is marked empty.
        if (t == 0) r->empty = true;
        else if (r->et == 0 || r->et > t) r->et = t;
        break;
    default:
        eci_error_set(nullptr, 0, 172030, 0, "Unspport timestamp compare operator '%s'.", nullptr, 0, "!=");
        return -1;
    }
    return 0;
}

/* WHERE: no aggregate, COUNT, TOP or LAST; each time condition narrows the
 * range. */
int check_where(sdtsquery_t *q, ecicode_t *cond, Range *r)
{
    int rc = 0;
    // Nodes that are allowed return true from within their branch. Whatever falls through to the
    // end has already recorded its error, a failed time condition included, and stops the walk.
    walk(cond, [&](ecicode_t *n) {
        if (aggregate_func(n)) {
            fail_text(SDTS_E_QAGGR, "Aggregate functions cannot be used with incorrect usage '%s'.",
                      eci_exp_func_desc(n->index)->name);
        } else if (n->op == ECI_SQL_OP_COUNT) {
            fail_text(SDTS_E_QAGGR, "Aggregate functions cannot be used with incorrect usage '%s'.", "COUNT");
        } else if (n->op == ECI_SQL_OP_TOP || n->op == ECI_SQL_OP_LAST) {
            fail_text(SDTS_E_QTYPICAL, "Typcal value cannot be used with incorrect usage '%s'.",
                      n->op == ECI_SQL_OP_TOP ? "TOP" : "LAST");
        } else if (n->op == ECI_SQL_OP_TIMECOND) {
            if (time_condition(q, n, r) == 0) return true;
        } else {
            return true;
        }
        rc = -1;
        return false;
    });
    return rc;
}

/* HAVING: column and element references only inside aggregate functions. */
int check_having(ecicode_t *cond)
{
    // The verdict on a node depends on what lies above it, so each entry carries whether an
    // aggregate encloses it; walk() has no place for that.
    struct Entry {
        ecicode_t *n;
        bool inside;
    };
    std::vector<Entry> stack{{cond, false}};
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        if (e.n == nullptr) continue;
        if (!e.inside && (e.n->op == ECI_SQL_OP_COLUMN || e.n->op == ECI_SQL_OP_ELEM)) {
            fail_text(SDTS_E_QHAVING, "Column references are illegal in the Having clause.'%s'", e.n->text);
            return -1;
        }
        // The flag passes down to both children: in MAX(a) > 3 the column a is accepted because it
        // lies under MAX, while a > 3 is refused.
        bool inside = e.inside || aggregate_func(e.n);
        stack.push_back({e.n->right, inside});
        stack.push_back({e.n->left, inside});
    }
    return 0;
}

int add_option(sdtsquery_t *q, const sdtscuropt_t &o)
{
    // compile() accepts at most SDTS_QUERY_OPTS_MAX - 1 options from the caller, which leaves room
    // for the one group_by() adds.
    if (q->nopt >= SDTS_QUERY_OPTS_MAX) {
        fail(SDTS_E_QOPTS);
        return -1;
    }
    q->opts[q->nopt++] = o;
    return 0;
}

int group_by(sdtsquery_t *q, const ecicode_t *g)
{
    if (g->index == ECI_SQL_GROUP_TUMBLING) {
        // The window's number is in the left node and its unit in g->count. A missing number
        // counts as 0 and is refused below.
        int64_t n = g->left != nullptr && g->left->var != nullptr ? g->left->var->val.w.i : 0;
        int64_t unit = eci_exp_cvt_ts_unit(g->count, 1);
        int64_t len;
        // The number is tested before it is multiplied, and the product is tested again, so
        // neither an overflow nor a unit of 0 can yield a window length.
        if (n <= 0 || __builtin_mul_overflow(n, unit, &len) || len <= 0) {
            // The message prints an int, so a 64-bit number is clamped to that range first:
            // 5000000000 is reported as 2147483647.
            eci_error_set(nullptr, 0, SDTS_E_QTUMBLE, 0, "Invalid tumbling window parameter '%d'.", nullptr, 0,
                          (int)(n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : n));
            return -1;
        }
        q->tumble = (uint64_t)len;
        q->flags |= SDTS_CUR_TUMBLE;
        return 0;
    }
    const ecicode_t *col = g->left;
    // Only a whole column can drive a value change window; an element such as a[1] has another
    // operator and is refused.
    if (col == nullptr || col->op != ECI_SQL_OP_COLUMN) {
        eci_error_set(nullptr, 0, SDTS_E_QVCHG, 0, "Value change window not support array elements.", nullptr, 0);
        return -1;
    }
    uint64_t maxlen = 0;
    // The maximum length is optional. Without it maxlen stays 0, and unlike the tumbling window an
    // explicit 0 is accepted too.
    if (col->left != nullptr && col->left->var != nullptr) {
        int64_t n = col->left->var->val.w.i;
        int64_t len;
        if (n < 0 || __builtin_mul_overflow(n, eci_exp_cvt_ts_unit(g->count, 1), &len) || len < 0) {
            eci_error_set(nullptr, 0, SDTS_E_QTUMBLE, 0, "Invalid tumbling window parameter '%d'.", nullptr, 0,
                          (int)(n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : n));
            return -1;
        }
        maxlen = (uint64_t)len;
    }
    sdtscuropt_t o;
    // col->count is the column's position in q->cols, filled in by sdts_sql_search_col_refer(), so
    // that call has to come before the clauses.
    sdts_set_curex_opt(&o, SDTS_OPT_VCHG, q->cols[col->count]->cid, 0, nullptr, maxlen, 0);
    if (add_option(q, o) != 0) return -1;
    q->flags |= SDTS_CUR_VCHG;
    return 0;
}

int clauses(sdtsquery_t *q, ecicode_t *select, Range *r)
{
    // The clauses hang off the SELECT node as a chain of right links, each with its content on the
    // left.
    for (ecicode_t *c = select->right; c != nullptr; c = c->right) {
        switch (c->op) {
        case ECI_SQL_OP_WHERE: {
            // This check comes before preparing, because preparing an aggregate would register a
            // statistic for it in the query.
            if (check_where(q, c->left, r) != 0) return -1;
            ecival_t *v = nullptr;
            if (eci_exp_code_run_prep_query(q->expr, c->left, q, &v, 1, ECI_EXP_MODE_PREP_WHERE) != 0) return -1;
            // The time conditions have already gone into the range, so outside the general mode
            // the filter kept is what remains once they are dropped.
            q->where = sdts_query_general() ? c->left : sdts_query_drop_time(c->left);
            break;
        }
        case ECI_SQL_OP_ORDER:
            if (c->index == 1) q->flags |= SDTS_CUR_DESC;
            break;
        case ECI_SQL_OP_GROUP:
            if (group_by(q, c) != 0) return -1;
            break;
        case ECI_SQL_OP_HAVING: {
            if (check_having(c->left) != 0) return -1;
            ecival_t *v = nullptr;
            if (eci_exp_code_run_prep_query(q->expr, c->left, q, &v, 1, ECI_EXP_MODE_PREP_HAVING) != 0) return -1;
            q->having = c->left;
            // A HAVING condition judges whole windows, so the query then gives result rows only.
            q->result_only = 1;
            break;
        }
        case ECI_SQL_OP_LIMIT:
            if (c->left != nullptr && c->left->var != nullptr) {
                int64_t n = c->left->var->val.w.i;
                q->limit = n > 0 ? n : 0;
                // The offset hangs to the left of the limit's number. A negative number of either
                // kind is stored as 0.
                const ecicode_t *o = c->left->left;
                int64_t off = o != nullptr && o->var != nullptr ? o->var->val.w.i : 0;
                q->offset = off > 0 ? off : 0;
            }
            break;
        default: break;
        }
    }
    return 0;
}

/* ---- outputs ---- */

int describe_item(sdtsquery_t *q, int32_t i, ecicode_t *item)
{
    sdtsqout_t &o = q->outs[i];
    sdtsqdesc_t &d = q->desc[i];
    o.item = item;
    // Position 0 is a real column, so the zeroed memory does not mean "none"; -1 does for items
    // that are not a plain column or element.
    o.colpos = -1;
    d.count = 1;
    // Preparing registers the item's terms and statistics and gives the
    // type of a computed item.
    ecival_t *v = nullptr;
    if (eci_exp_code_run_prep_query(q->expr, item, q, &v, 1, ECI_EXP_MODE_PREP_SELECT) != 0) return -1;
    switch (item->op) {
    case ECI_EXP_OP_INT: d.kind = SDTS_QD_LITERAL; d.type = ECI_EXP_T_INT; break;
    case ECI_EXP_OP_REAL:
    case ECI_EXP_OP_MCONST: d.kind = SDTS_QD_LITERAL; d.type = ECI_EXP_T_DOUBLE; break;
    case ECI_EXP_OP_TEXT: d.kind = SDTS_QD_LITERAL; d.type = ECI_EXP_T_TEXT; break;
    case ECI_SQL_OP_COLUMN: {
        const sdtscol_t *c = q->cols[item->count];
        d.kind = SDTS_QD_COLUMN;
        d.type = stored_dt(c).type;
        d.count = array_size(c);
        o.colpos = item->count;
        break;
    }
    case ECI_SQL_OP_ELEM:
        d.kind = SDTS_QD_COLUMN;
        d.type = stored_dt(q->cols[item->count]).type;
        o.colpos = item->count;
        // Element numbers start at 1, as column_term() expects when it subtracts one for the
        // offset. A whole column leaves elem at 0, and an element keeps the count of 1.
        o.elem = item->index;
        break;
    case ECI_SQL_OP_PSEUDO:
        d.kind = SDTS_QD_PSEUDO;
        // Index 2 is the row kind, 'S' or 'D', held as a signed integer. The time stamp and window
        // number are unsigned, matching pseudo_term().
        d.type = item->index == 2 ? ECI_EXP_T_INT : ECI_EXP_T_UINT;
        break;
    case ECI_SQL_OP_TOP:
    case ECI_SQL_OP_LAST: {
        const sdtscol_t *c = q->cols[item->count];
        d.kind = SDTS_QD_TYPICAL;
        d.type = stored_dt(c).type;
        d.count = array_size(c);
        d.aggr = 1;
        break;
    }
    case ECI_SQL_OP_COUNT:
        d.kind = SDTS_QD_COMPUTED;
        d.type = ECI_EXP_T_INT;
        d.aggr = 1;
        break;
    default:
        d.kind = SDTS_QD_COMPUTED;
        // A computed item has no type of its own; it takes that of the value the preparing run
        // returned, or 0 if there was none.
        d.type = v != nullptr ? v->type : 0;
        d.aggr = contains_aggregate(item) ? 1 : 0;
        break;
    }
    return 0;
}

int outputs(sdtsquery_t *q, ecicode_t *list, const char *text)
{
    int32_t n = 0;
    // The items are linked through right, with each item's expression on the left. An empty list
    // stands for SELECT *.
    for (ecicode_t *it = list; it != nullptr; it = it->right) n++;
    if (n == 0) {
        // SELECT *: one output per column.
        q->nout = q->ncol;
        q->outs = (sdtsqout_t *)zalloc(sizeof(sdtsqout_t) * (size_t)q->ncol);
        q->desc = (sdtsqdesc_t *)zalloc(sizeof(sdtsqdesc_t) * (size_t)q->ncol);
        if (q->outs == nullptr || q->desc == nullptr) return -1;
        for (int32_t i = 0; i < q->ncol; i++) {
            const sdtscol_t *c = q->cols[i];
            q->outs[i].colpos = i;
            // The label is the column's own key, not a copy. Keys that are not text give an empty
            // label.
            q->desc[i] = {SDTS_QD_COLUMN, stored_dt(c).type, array_size(c),
                          q->db->key_size == 0 ? (const char *)c->key : "", 0};
        }
        return 0;
    }
    int nl = sdts_sql_extract_label(text, &q->labels);
    if (nl < 0) return -1;
    // A label per item, or the outputs would be labelled out of bounds.
    if (nl != n) {
        fail(SDTS_E_SQLLABEL);
        return -1;
    }
    q->nout = n;
    q->outs = (sdtsqout_t *)zalloc(sizeof(sdtsqout_t) * (size_t)n);
    q->desc = (sdtsqdesc_t *)zalloc(sizeof(sdtsqdesc_t) * (size_t)n);
    if (q->outs == nullptr || q->desc == nullptr) return -1;
    // One item without an aggregate is enough to keep the data rows: MAX(a), COUNT(*) sets
    // result_only, while MAX(a), a does not.
    bool all_aggr = true;
    int32_t i = 0;
    for (ecicode_t *it = list; it != nullptr; it = it->right, i++) {
        if (describe_item(q, i, it->left) != 0) return -1;
        q->desc[i].label = q->labels[i];
        if (!q->desc[i].aggr) all_aggr = false;
    }
    if (all_aggr) q->result_only = 1;
    return 0;
}

/* Unset ends of the range from what the columns hold. */
int complete_range(sdtsquery_t *q, Range *r)
{
    if (r->empty) {
        // A begin after the end, 2 to 1, is how an empty range is passed on; 0 could not serve, as
        // it means unset.
        r->st = 2;
        r->et = 1;
        return 0;
    }
    if (r->st != 0 && r->et != 0) return 0;
    sdtsrange_t range;
    // The query's flags go into this lookup, so the source and the clauses must have set theirs
    // before it.
    int has = sdts_get_range_ts_int(q->db, q->cols, q->ncol, &range, 3, (int)q->flags);
    if (has < 0) return -1;
    if (has == 0) {
        r->st = 2;
        r->et = 1;
        return 0;
    }
    if ((q->flags & SDTS_CUR_PERSDAT) != 0) {
        // An empty store must not make the range begin in 1970.
        if (r->st == 0) r->st = range.stored_st != 0 ? range.stored_st : range.mem_st;
        if (r->et == 0) r->et = range.mem_et != 0 ? range.mem_et : range.mem_st;
    } else if (range.mem_st != 0 || range.mem_et != 0) {
        if (r->st == 0) r->st = range.mem_st;
        if (r->et == 0) r->et = range.mem_et;
    } else {
        r->st = 2;
        r->et = 1;
    }
    if (r->st == 0) r->st = 1; // a cursor needs a begin
    return 0;
}

// The source is the node to the right of the select list: index 1 reads memory, 2 reads files, and
// anything else, or no source node, reads both.
uint32_t source_flags(const ecicode_t *select)
{
    const ecicode_t *src = select->left != nullptr ? select->left->right : nullptr;
    int idx = src != nullptr ? src->index : 0;
    return idx == 1 ? SDTS_Q_SRC_MEM : idx == 2 ? SDTS_Q_SRC_FILE : SDTS_Q_SRC_ALL;
}

int compile(sdtsquery_t *q, const sdtscuropt_t *opts, int32_t nopt, const char *text)
{
    ecicode_t *select = q->expr->last;
    q->flags = source_flags(select);
    if (nopt < 0 || nopt > SDTS_QUERY_OPTS_MAX - 1 || (nopt > 0 && opts == nullptr)) {
        fail(SDTS_E_QOPTS);
        return -1;
    }
    for (int32_t i = 0; i < nopt; i++) q->opts[q->nopt++] = opts[i];
    size_t tl = strlen(text);
    q->text = (char *)zalloc(tl + 1);
    if (q->text == nullptr) return -1;
    memcpy(q->text, text, tl);
    // The hook must be in place before the first preparing run, since SQL terms and aggregates are
    // worked out by sdts_sql_node().
    q->expr->sql_node = sdts_sql_node;
    // This fills q->cols and writes each term's position into its node. The outputs and clauses
    // below index q->cols by those positions, so it has to come first.
    if (sdts_sql_search_col_refer(q) != 0) return -1;
    if (outputs(q, select->left->left, q->text) != 0) return -1;
    Range r;
    if (clauses(q, select, &r) != 0) return -1;
    // COUNT(*) counts rows and registers no statistic, so nstat alone would miss a query made only
    // of it; the aggr mark catches it.
    for (int32_t i = 0; i < q->nout; i++)
        if (q->desc[i].aggr) q->flags |= SDTS_CUR_STAT;
    if (q->having != nullptr || q->nstat > 0) q->flags |= SDTS_CUR_STAT;
    if (complete_range(q, &r) != 0) return -1;
    if (sdts_query_plan_runs(q) != 0) return -1;
    q->plain_rows = q->where == nullptr && q->having == nullptr && q->nstat == 0 && !q->result_only;
    // Table records can serve as rows only if outputs and columns match one to one. SELECT a, a
    // has two outputs over one column and fails here; an element keeps plain_rows but clears
    // in_order below.
    bool in_order = q->plain_rows && q->nout == q->ncol;
    for (int32_t i = 0; i < q->nout && q->plain_rows; i++) {
        const ecicode_t *it = q->outs[i].item;
        q->plain_rows = it == nullptr || it->op == ECI_SQL_OP_COLUMN || it->op == ECI_SQL_OP_ELEM;
        in_order = in_order && (it == nullptr || it->op == ECI_SQL_OP_COLUMN) && q->outs[i].colpos == i;
    }
    // The rows are the table records of the query's columns; a chain's
    // head is not its column's alone.
    if (q->plain_rows && in_order && q->nchain == 0 && !sdts_query_general()) q->flags |= SDTS_CUR_QROWS;
    q->st = r.st;
    q->et = r.et;
    // At least one entry is requested, because a zero-sized allocation may return null and would
    // be taken for a failure.
    q->vals = (sdtscurval_t *)zalloc(sizeof(sdtscurval_t) * (size_t)(q->ncol > 0 ? q->ncol : 1));
    q->tbuf = (uint8_t **)zalloc(sizeof(uint8_t *) * (size_t)(q->ncol > 0 ? q->ncol : 1));
    q->tcap = (int32_t *)zalloc(sizeof(int32_t) * (size_t)(q->ncol > 0 ? q->ncol : 1));
    if (q->vals == nullptr || q->tbuf == nullptr || q->tcap == nullptr) return -1;
    if (q->nchain > 0) {
        q->chain_vals = (sdtscurval_t *)zalloc(sizeof(sdtscurval_t) * (size_t)q->nchain);
        if (q->chain_vals == nullptr) return -1;
    }
    return 0;
}

int check_text(sdtsdb_t *db, const char *text)
{
    if (sdts_db_check(db) != 1) return -1;
    if (text == nullptr || text[0] == '\0') {
        fail(SDTS_E_SQLEMPTY);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int sdts_sql_search_col_refer(sdtsquery_t *q)
{
    ecicode_t *select = q->expr->last;
    // For SELECT * the columns go in first, in slot order, so terms found later in the clauses
    // reuse their positions.
    if (select->left == nullptr || select->left->left == nullptr) {
        if (add_all_active(q) != 0) return -1;
    }
    bool referenced = false;
    std::vector<int32_t> heads; // columns named through an alias
    ecigvartbl_t *gvt = q->db->gvt != nullptr ? q->db->gvt : eci_exp_gvar_desc();
    // This follows the flat list of all the expression's nodes, so terms in WHERE, GROUP BY and
    // HAVING are resolved along with the select list.
    for (ecicode_t *n = q->expr->first; n != nullptr; n = n->next) {
        if (!is_col_term(n)) continue;
        referenced = true;
        const char *name = n->text != nullptr ? n->text : "";
        const char *mapped = eci_exp_alias_search_name_int(gvt, name);
        // A name without an alias is looked up as written. Errors quote the name from the
        // statement, not the mapped one.
        sdtscol_t *c = sdts_get_active_icol_int(q->db, mapped != nullptr ? mapped : name);
        if (c == nullptr) {
            fail_text(SDTS_E_QCOLNF, "Column not found '%s'.", name);
            return -1;
        }
        if (n->op == ECI_SQL_OP_ELEM) {
            const ecidtpar_t &dt = stored_dt(c);
            if (dt.ecount <= 1) {
                fail_text(SDTS_E_QARRAY, "Column is not an array type '%s'.", name);
                return -1;
            }
            // Elements run from 1 to ecount: with 4 elements, index 4 passes and 5 is refused.
            if (n->index - 1 >= dt.ecount) {
                fail_text(SDTS_E_QELEM, "Specified array index is out of range '%s'.", name);
                return -1;
            }
        }
        int pos = add_col(q, c);
        if (pos < 0) return -1;
        // Only columns reached through an alias get a chain, and each is listed once however often
        // it is named.
        if (mapped != nullptr && std::find(heads.begin(), heads.end(), pos) == heads.end()) heads.push_back(pos);
        n->count = (int16_t)pos;
    }
    // A statement such as SELECT COUNT(*) names no column, so it runs over all the active ones.
    if (!referenced && q->ncol == 0) return add_all_active(q);
    return add_chains(q, heads);
}

void sdts_free_query_int(void *query)
{
    sdtsquery_t *q = (sdtsquery_t *)query;
    if (q == nullptr) return;
    // This also runs on a query whose compile stopped halfway, so the loops go by the counts
    // reached so far.
    for (int32_t i = 0; i < q->nstat; i++) {
        eci_rt_stat_end(q->stats[i].ctx);
        mfree(q->stats[i].tbuf);
    }
    mfree(q->stats);
    mfree(q->feeds);
    mfree(q->rpos);
    // compile() allocates tbuf near its end, so after an early failure it can be null while ncol
    // is already above 0.
    for (int32_t i = 0; q->tbuf != nullptr && i < q->ncol; i++) mfree(q->tbuf[i]);
    mfree(q->tbuf);
    mfree(q->tcap);
    mfree(q->vals);
    mfree(q->chains);
    mfree(q->chain_pos);
    mfree(q->chain_vals);
    // Only the array of pointers is freed; the columns belong to the database.
    mfree(q->cols);
    mfree(q->outs);
    mfree(q->desc);
    mfree(q->labels);
    mfree(q->text);
    // The output items and the WHERE and HAVING trees point into this expression and end with it.
    eci_exp_expr_dispose(q->expr);
    mfree(q);
}

// The expression is owned from here on: it is disposed of on each failure path, so the caller must
// not do so again.
sdtscur_t *sdts_sql_open_query_cursor(sdtsdb_t *db, eciexpr_t *expr, const sdtscuropt_t *opts, int32_t nopt,
                                      const char *text)
{
    sdtsquery_t *q = (sdtsquery_t *)zalloc(sizeof(sdtsquery_t));
    if (q == nullptr) {
        eci_exp_expr_dispose(expr);
        return nullptr;
    }
    q->db = db;
    q->expr = expr;
    // The columns are read whole while a start activates others or a drop
    // frees one (sdts_db_int.h).
    sdts_col_state_lock(db, 0);
    // Opening the cursor stays under the same lock as compiling, since it still uses the column
    // pointers gathered there.
    sdtscur_t *cur = compile(q, opts, nopt, text) == 0 ? sdts_open_query_cur_int(db, q) : nullptr;
    sdts_col_state_unlock(db);
    // A null cursor means ownership never passed to one, so the query is freed here.
    if (cur == nullptr) sdts_free_query_int(q);
    return cur;
}

sdtscur_t *sdts_open_query_int(sdtsdb_t *db, const char *text, const sdtscuropt_t *opts, int32_t nopt)
{
    if (check_text(db, text) != 0) return nullptr;
    ecigvartbl_t *gvt = db->gvt != nullptr ? db->gvt : eci_exp_gvar_desc();
    eciexpr_t *expr = eci_exp_expr_create(text, gvt, 1, db);
    if (expr == nullptr) return nullptr;
    if (expr->last == nullptr) { // only ";": nothing to open, nothing wrong
        eci_exp_expr_dispose(expr);
        return nullptr;
    }
    if (expr->last->op != ECI_SQL_OP_SELECT) {
        eci_exp_expr_dispose(expr);
        fail(SDTS_E_SQLKIND);
        return nullptr;
    }
    return sdts_sql_open_query_cursor(db, expr, opts, nopt, text);
}

int sdts_set_col_family(sdtsdb_t *db, sdts_col_family_t family)
{
    enter();
    if (sdts_db_check(db) != 1) return leave(-1, -1);
    // The callback is consulted when a query is compiled, so cursors already open keep the chains
    // they have. A null callback turns chains off for later queries.
    db->col_family = family;
    return 0;
}

sdtscur_t *sdts_open_query(sdtsdb_t *db, const char *text, sdtscuropt_t *opts, int32_t nopt)
{
    enter();
    return leave(sdts_open_query_int(db, text, opts, nopt), (sdtscur_t *)nullptr);
}

/* A query cursor: a table (or window) cursor over the query's columns,
 * which owns the query from here on. */
sdtscur_t *sdts_open_query_cur_int(sdtsdb_t *db, void *query)
{
    sdtsquery_t *q = (sdtsquery_t *)query;
    sdtscurp_t *cur = sdts_open_cur_exec(db, q->cols, q->ncol, q->st, q->et, q->tumble, q->flags, q->opts,
                                         q->nopt, SDTS_CK_QUERY);
    // On failure the query still belongs to the caller, which frees it.
    if (cur == nullptr) return nullptr;
    cur->query = q;
    // The link back lets terms read the cursor's current time stamp and window number.
    q->cur = cur;
    // Rows that are table records, none of them counted off by OFFSET or
    // LIMIT: the table routine delivers them as they are.
    if ((q->flags & SDTS_CUR_QROWS) != 0 && q->limit == 0 && q->offset == 0 && cur->win == nullptr)
        cur->fetch = sdts_fetch_cur_vtbl;
    q->win_fresh = 1;
    // The caller sees outputs, not columns, so the count is replaced: SELECT a + b reads two
    // columns but reports one. The descriptions are the query's own and last as long as it does.
    cur->pub.ncol = q->nout;
    cur->pub.qdesc = q->desc;
    return &cur->pub;
}

} // extern "C"
