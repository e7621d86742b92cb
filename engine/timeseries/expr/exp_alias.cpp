/*
 * exp_alias.cpp - the column aliases of the SQL dialect, kept in the
 * global-variable table: an alias names one column and a column has at
 * most one alias.
 *
 * Entries are never deleted while the process runs: a removed alias keeps
 * its entry (flag ECI_EXP_AL_REMOVED) so that the removal can be saved.
 * Every read and change holds the global-variable lock; a column name
 * handed to a reader stays valid after the lock is released because a
 * name replaced by a change is retired (kept on a list) rather than freed,
 * until the table ends.
 *
 * Entry flags through a life (persist flag P adds ECI_EXP_AL_PERSIST):
 *
 *   ALIAS a AS x (new)        -> 0x01 | P          [eci_exp_alias_set_int]
 *   loaded from the dictionary -> 0x08             [eci_exp_alias_set_int, replace 0]
 *   loaded, column changed     -> 0x0A | P         [eci_exp_alias_set_int]
 *   other entry, column changed-> 0x01 | P         [eci_exp_alias_set_int]
 *   UNALIAS (loaded)           -> 0x0C | P         [eci_exp_alias_unset_int]
 *   UNALIAS (other)            -> 0x04 | P         [eci_exp_alias_unset_int]
 *   saved: removed -> 0x04, others -> 0x08         [exp_alias_save]
 *
 * The live entries are found through an index by alias and by column
 * (Index below), kept in step with every change of an entry's liveness or
 * names; a removed entry is in neither table.
 */
#include <stddef.h>
#include <string.h>

#include "eci_exp.h"
#include "exp_int.h"

namespace {

/* A name with room to be linked into the retired list. */
struct Name {
    Name *next;
    char text[1];
};

Name *name_of(char *text) { return (Name *)(text - offsetof(Name, text)); }

char *name_new(const char *s)
{
    size_t n = strlen(s);
    Name *m = (Name *)exp_alloc(offsetof(Name, text) + n + 1);
    if (m == nullptr) {
        exp_fail(1);
        return nullptr;
    }
    m->next = nullptr;
    memcpy(m->text, s, n + 1);
    return m->text;
}

void name_retire(ecigvartbl_t *t, char *text)
{
    Name *m = name_of(text);
    m->next = (Name *)t->retired;
    t->retired = m;
}

struct Locked {
    Locked() { eci_exp_gvar_lock(); }
    ~Locked() { eci_exp_gvar_unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

bool live(const ecialias_t *a) { return (a->flags & ECI_EXP_AL_REMOVED) == 0; }

/* The live entries by name: two open-addressing tables of one power-of-two
 * capacity, one keyed by the alias, one by the column, with linear probing.
 * A slot holds the name's hash and the entry's number plus one: 0 an empty
 * slot, -1 a removed one, which probes pass. Both are rebuilt from the
 * entry array, larger and without removed slots, before three quarters of
 * either is taken. A name held by several live entries (two loaded from
 * the dictionary) is found at the lowest entry, as a walk of the array
 * finds it. Entries are never deleted, so without the index every ALIAS
 * walked all of them, removed ones too, twice: the square of the columns
 * over a start that aliases each column it makes. */
struct Slot {
    uint32_t hash;
    int32_t n;
};

struct Table {
    Slot *slot;
    uint32_t taken; /* slots not empty: entries and removed ones */
};

struct Index {
    uint32_t cap;
    Table by_alias;
    Table by_column;
};

constexpr uint32_t kIndexMin = 64;

uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u; /* FNV-1a */
    for (; *s != '\0'; s++) h = (h ^ (unsigned char)*s) * 16777619u;
    return h;
}

Index *index_of(ecigvartbl_t *t) { return (Index *)t->aindex; }

void slot_put(Table *tb, uint32_t cap, uint32_t hash, int32_t n)
{
    uint32_t i = hash & (cap - 1);
    while (tb->slot[i].n > 0) i = (i + 1) & (cap - 1);
    if (tb->slot[i].n == 0) tb->taken++;
    tb->slot[i] = Slot{hash, n + 1};
}

void slot_drop(Table *tb, uint32_t cap, uint32_t hash, int32_t n)
{
    for (uint32_t i = hash & (cap - 1); tb->slot[i].n != 0; i = (i + 1) & (cap - 1))
        if (tb->slot[i].n == n + 1) {
            tb->slot[i].n = -1;
            return;
        }
}

void index_add(ecigvartbl_t *t, int32_t n)
{
    Index *x = index_of(t);
    slot_put(&x->by_alias, x->cap, name_hash(t->aliases[n].alias), n);
    slot_put(&x->by_column, x->cap, name_hash(t->aliases[n].column), n);
}

void index_drop(ecigvartbl_t *t, int32_t n)
{
    Index *x = index_of(t);
    slot_drop(&x->by_alias, x->cap, name_hash(t->aliases[n].alias), n);
    slot_drop(&x->by_column, x->cap, name_hash(t->aliases[n].column), n);
}

void index_free(ecigvartbl_t *t)
{
    Index *x = index_of(t);
    if (x == nullptr) return;
    exp_free(x->by_alias.slot);
    exp_free(x->by_column.slot);
    exp_free(x);
    t->aindex = nullptr;
}

/* Room in both tables for one more slot each, rebuilding them when it is
 * short: 0, or -1 with error 1, the index unchanged. Called before an entry
 * changes, so that entering it afterwards cannot fail. */
int index_reserve(ecigvartbl_t *t)
{
    Index *x = index_of(t);
    if (x != nullptr) {
        uint32_t taken = x->by_alias.taken > x->by_column.taken ? x->by_alias.taken : x->by_column.taken;
        if ((uint64_t)(taken + 1) * 4 <= (uint64_t)x->cap * 3) return 0;
    }
    uint64_t live_count = 0;
    for (int32_t i = 0; i < t->acount; i++)
        if (live(&t->aliases[i])) live_count++;
    uint64_t cap = kIndexMin;
    while (cap < (live_count + 1) * 2) cap *= 2;
    if (cap > ((uint64_t)1 << 31)) {
        exp_fail(1);
        return -1;
    }
    Index *y = (Index *)exp_alloc(sizeof(Index));
    Slot *a = (Slot *)exp_alloc(sizeof(Slot) * cap);
    Slot *c = (Slot *)exp_alloc(sizeof(Slot) * cap);
    if (y == nullptr || a == nullptr || c == nullptr) {
        exp_free(y);
        exp_free(a);
        exp_free(c);
        exp_fail(1);
        return -1;
    }
    memset(a, 0, sizeof(Slot) * cap);
    memset(c, 0, sizeof(Slot) * cap);
    *y = Index{(uint32_t)cap, Table{a, 0}, Table{c, 0}};
    index_free(t);
    t->aindex = y;
    for (int32_t i = 0; i < t->acount; i++)
        if (live(&t->aliases[i])) index_add(t, i);
    return 0;
}

/* The lowest live entry whose name (alias or column, as field picks) is
 * name, or null. */
ecialias_t *index_find(ecigvartbl_t *t, const char *name, char *ecialias_t::*field)
{
    Index *x = index_of(t);
    if (x == nullptr) return nullptr;
    const Table &tb = field == &ecialias_t::alias ? x->by_alias : x->by_column;
    uint32_t hash = name_hash(name);
    int32_t best = -1;
    for (uint32_t i = hash & (x->cap - 1); tb.slot[i].n != 0; i = (i + 1) & (x->cap - 1)) {
        int32_t n = tb.slot[i].n - 1;
        if (n < 0 || tb.slot[i].hash != hash || (best >= 0 && n > best)) continue;
        if (strcmp(t->aliases[n].*field, name) == 0) best = n;
    }
    return best >= 0 ? &t->aliases[best] : nullptr;
}

ecialias_t *find_alias(ecigvartbl_t *t, const char *alias) { return index_find(t, alias, &ecialias_t::alias); }

ecialias_t *find_column(ecigvartbl_t *t, const char *column) { return index_find(t, column, &ecialias_t::column); }

void remove_entry(ecigvartbl_t *t, ecialias_t *a, int persist)
{
    if (live(a)) index_drop(t, (int32_t)(a - t->aliases));
    a->flags = ((a->flags & ECI_EXP_AL_LOADED) != 0 ? 0x0C : 0x04) | (persist ? ECI_EXP_AL_PERSIST : 0);
}

/* Appends a live entry; the caller holds the lock. */
int append(ecigvartbl_t *t, const char *alias, const char *column, uint32_t flags)
{
    if (index_reserve(t) != 0) return -1;
    if (t->acount == t->acap) {
        if (t->acap > INT32_MAX / 2) {
            exp_fail(1);
            return -1;
        }
        // Doubled: grown by a fixed step, a table of 10,000 entries was copied 150 times.
        int32_t cap = t->acap < ECI_EXP_ALIAS_GROW ? ECI_EXP_ALIAS_GROW : t->acap * 2;
        void *a = eci_g_memdrv.mem_realloc(t->aliases, sizeof(ecialias_t) * (uint64_t)cap);
        if (a == nullptr) {
            exp_fail(1);
            return -1;
        }
        t->aliases = (ecialias_t *)a;
        t->acap = cap;
    }
    char *an = name_new(alias);
    char *cn = an != nullptr ? name_new(column) : nullptr;
    if (cn == nullptr) {
        if (an != nullptr) exp_free(name_of(an));
        return -1;
    }
    t->aliases[t->acount] = ecialias_t{an, cn, flags};
    index_add(t, t->acount++);
    return 0;
}

bool has_work(uint32_t f)
{
    if ((f & ECI_EXP_AL_PERSIST) == 0) return false;
    return (f & ECI_EXP_AL_CHANGED) != 0 || (f & 0x0A) == 0x0A || (f & 0x0C) == 0x0C;
}

} // namespace

void exp_alias_free_all(ecigvartbl_t *t)
{
    for (int32_t i = 0; i < t->acount; i++) {
        exp_free(name_of(t->aliases[i].alias));
        exp_free(name_of(t->aliases[i].column));
    }
    for (Name *m = (Name *)t->retired; m != nullptr;) {
        Name *next = m->next;
        exp_free(m);
        m = next;
    }
    exp_free(t->aliases);
    index_free(t);
    t->aliases = nullptr;
    t->retired = nullptr;
    t->acount = t->acap = 0;
}

int exp_alias_save(ecigvartbl_t *t, const ecigvardict_t *d)
{
    int saved = 0;
    char alias[ECI_EXP_ALIAS_NAME_MAX + 1], column[ECI_EXP_ALIAS_NAME_MAX + 1];
    for (int32_t i = 0;; i++) {
        uint32_t flags;
        {
            // The names are copied out so that the dictionary is written
            // without the lock held.
            Locked lock;
            while (i < t->acount && !has_work(t->aliases[i].flags)) i++;
            if (i >= t->acount) break;
            ecialias_t *a = &t->aliases[i];
            flags = a->flags;
            strcpy(alias, a->alias);
            strcpy(column, a->column);
            a->flags = (flags & ECI_EXP_AL_REMOVED) != 0 ? ECI_EXP_AL_REMOVED : ECI_EXP_AL_LOADED;
        }
        if (d->save_alias(t->db, alias, column, flags) != 0) {
            Locked lock;
            t->aliases[i].flags = flags;
            return -1;
        }
        saved++;
    }
    return saved;
}

extern "C" {

int eci_exp_alias_set_int(ecigvartbl_t *t, const char *alias, const char *column, int replace, int persist)
{
    if (t == nullptr || alias == nullptr || column == nullptr || alias[0] == '\0' || column[0] == '\0') {
        exp_fail(49021);
        return -1;
    }
    if (strlen(alias) > ECI_EXP_ALIAS_NAME_MAX || strlen(column) > ECI_EXP_ALIAS_NAME_MAX) {
        exp_fail(149031);
        return -1;
    }
    Locked lock;
    if (!replace) return append(t, alias, column, ECI_EXP_AL_LOADED);
    uint32_t p = persist ? ECI_EXP_AL_PERSIST : 0;
    ecialias_t *a = find_alias(t, alias);
    if (a != nullptr && strcmp(a->column, column) == 0) return 0;
    // The column's other alias goes first: a column has one alias.
    ecialias_t *other = find_column(t, column);
    if (a == nullptr) {
        // The append may move the entries: the other alias is removed
        // only once the new entry is in place.
        int32_t oi = other != nullptr ? (int32_t)(other - t->aliases) : -1;
        if (append(t, alias, column, ECI_EXP_AL_CHANGED | p) != 0) return -1;
        if (oi >= 0) remove_entry(t, &t->aliases[oi], persist);
        return 0;
    }
    if (index_reserve(t) != 0) return -1;
    char *cn = name_new(column);
    if (cn == nullptr) return -1;
    if (other != nullptr) remove_entry(t, other, persist);
    int32_t n = (int32_t)(a - t->aliases);
    index_drop(t, n);
    name_retire(t, a->column);
    a->column = cn;
    index_add(t, n);
    a->flags = ((a->flags & ECI_EXP_AL_LOADED) != 0 ? 0x0A : ECI_EXP_AL_CHANGED) | p;
    return 0;
}

int eci_exp_alias_unset_int(ecigvartbl_t *t, const char *alias, int persist)
{
    if (t == nullptr || alias == nullptr || alias[0] == '\0') {
        exp_fail(49021);
        return -1;
    }
    Locked lock;
    ecialias_t *a = find_alias(t, alias);
    if (a != nullptr) remove_entry(t, a, persist);
    return 0;
}

const char *eci_exp_alias_search_name_int(ecigvartbl_t *t, const char *name)
{
    if (t == nullptr || name == nullptr) return nullptr;
    Locked lock;
    ecialias_t *a = find_alias(t, name);
    return a != nullptr ? a->column : nullptr;
}

} // extern "C"
