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

ecialias_t *find_alias(ecigvartbl_t *t, const char *alias)
{
    for (int32_t i = 0; i < t->acount; i++)
        if (live(&t->aliases[i]) && strcmp(t->aliases[i].alias, alias) == 0) return &t->aliases[i];
    return nullptr;
}

ecialias_t *find_column(ecigvartbl_t *t, const char *column)
{
    for (int32_t i = 0; i < t->acount; i++)
        if (live(&t->aliases[i]) && strcmp(t->aliases[i].column, column) == 0) return &t->aliases[i];
    return nullptr;
}

void remove_entry(ecialias_t *a, int persist)
{
    a->flags = ((a->flags & ECI_EXP_AL_LOADED) != 0 ? 0x0C : 0x04) | (persist ? ECI_EXP_AL_PERSIST : 0);
}

/* Appends an entry; the caller holds the lock. */
int append(ecigvartbl_t *t, const char *alias, const char *column, uint32_t flags)
{
    if (t->acount == t->acap) {
        if (t->acap > INT32_MAX - ECI_EXP_ALIAS_GROW) {
            exp_fail(1);
            return -1;
        }
        int32_t cap = t->acap + ECI_EXP_ALIAS_GROW;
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
    t->aliases[t->acount++] = ecialias_t{an, cn, flags};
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
        if (oi >= 0) remove_entry(&t->aliases[oi], persist);
        return 0;
    }
    char *cn = name_new(column);
    if (cn == nullptr) return -1;
    if (other != nullptr) remove_entry(other, persist);
    name_retire(t, a->column);
    a->column = cn;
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
    if (a != nullptr) remove_entry(a, persist);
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
