/*
 * wlog.cpp - the change log of a replicated workspace: opening it from the
 * replication definition, recording changes into the pending entries,
 * the transaction marks that commit or drop them, clearing, closing, the
 * replication id of block 4, and the hook table through which the
 * workspace reaches all of it.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_mem.h"
#include "eci_page.h"
#include "eci_tm.h"
#include "eci_wlog.h"
#include "wlog_int.h"

namespace {

// Used when neither property list of the definition gives a usable entry limit; likewise the
// bucket count below.
constexpr int32_t kDefaultMax = 10000;
constexpr int32_t kDefaultHash = 1024;

// Takes e out of the list of committed entries without clearing e's own links, so the caller has
// to free or relink it. Pair it with unlink_hash, or the two lists and their counts drift apart.
void unlink_all(eciwlog_t *log, eciwlogent_t *e) {
  if (e->le_aprev != nullptr) e->le_aprev->le_anext = e->le_anext;
  else log->wl_all = e->le_anext;
  if (e->le_anext != nullptr) e->le_anext->le_aprev = e->le_aprev;
  log->wl_all_cnt--;
}

void unlink_hash(eciwlog_t *log, eciwlogent_t *e) {
  // The bucket is worked out again from le_hash, so neither the hash nor wl_hash_size may change
  // while an entry is linked.
  eciwlogent_t **head = &log->wl_hash[e->le_hash % (uint32_t)log->wl_hash_size];
  if (e->le_hprev != nullptr) e->le_hprev->le_hnext = e->le_hnext;
  else *head = e->le_hnext;
  if (e->le_hnext != nullptr) e->le_hnext->le_hprev = e->le_hprev;
  log->wl_hash_cnt--;
}

// Puts e at the head of both its bucket and the full list, so wl_all runs from the latest linked
// entry to the earliest.
void link(eciwlog_t *log, eciwlogent_t *e) {
  eciwlogent_t **head = &log->wl_hash[e->le_hash % (uint32_t)log->wl_hash_size];
  e->le_hprev = nullptr;
  e->le_hnext = *head;
  if (*head != nullptr) (*head)->le_hprev = e;
  *head = e;
  e->le_aprev = nullptr;
  e->le_anext = log->wl_all;
  if (log->wl_all != nullptr) log->wl_all->le_aprev = e;
  log->wl_all = e;
  log->wl_hash_cnt++;
  log->wl_all_cnt++;
}

// The first match wins, ignoring case. The result points into the property list and is not a copy.
const char *rep_prop(const ecirepdef_t *def, const char *name) {
  for (const ecipkval_t *p = def->rd_rep_prop; p != nullptr; p = p->next)
    if (p->name != nullptr && strcasecmp(p->name, name) == 0) return p->value;
  return nullptr;
}

// Splits a comma-separated list of index names to leave out of the log. Commas plus one is an
// upper bound for the slots: "a, b,,c" allocates four and stores three, since blank parts are
// skipped.
int read_tables(eciwlog_t *log, const char *text) {
  int n = 1;
  for (const char *c = text; *c != '\0'; ++c) n += *c == ',';
  log->wl_omit = (char(*)[ECI_WLOG_OMIT_NAME])eci_g_memdrv.mem_malloc((uint64_t)n * ECI_WLOG_OMIT_NAME);
  if (log->wl_omit == nullptr) return WLOG_ERR(1, "[WLOG] Out of memory.");
  const char *s = text;
  while (true) {
    const char *e = strchr(s, ',');
    size_t len = e == nullptr ? strlen(s) : (size_t)(e - s);
    while (len > 0 && (*s == ' ' || *s == '\t')) s++, len--;
    while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\t')) len--;
    if (len > 0) {
      if (len > ECI_WLOG_OMIT_NAME - 1) len = ECI_WLOG_OMIT_NAME - 1;
      memcpy(log->wl_omit[log->wl_omit_cnt], s, len);
      log->wl_omit[log->wl_omit_cnt][len] = '\0';
      log->wl_omit_cnt++;
    }
    if (e == nullptr) break;
    s = e + 1;
  }
  return 0;
}

// Parsing stops at the first non-digit, so "500x" gives 500, while "abc", "0", "-5" and INT32_MAX
// itself give the fallback.
int positive(const char *v, int32_t fallback) {
  if (v == nullptr) return fallback;
  long n = strtol(v, nullptr, 10);
  return n > 0 && n < INT32_MAX ? (int32_t)n : fallback;
}

}  // namespace

int wlog_arr_push(eciwlogarr_t *a, eciwlogent_t *e) {
  if (a->la_cnt == a->la_cap) {
    // Grows in steps of 1024 slots: 0 to 1024, then 1024 to (1025 / 512 + 2) * 512 = 2048. The
    // array fields change only after the allocation succeeded, so a failed push leaves the list as
    // it was.
    int32_t cap = ((a->la_cnt + 1) / 512 + 2) * 512;
    auto *n = (eciwlogent_t **)eci_g_memdrv.mem_realloc(a->la_ent, (uint64_t)cap * sizeof(eciwlogent_t *));
    if (n == nullptr) return WLOG_ERR(1, "[WLOG] Out of memory.");
    a->la_ent = n;
    a->la_cap = cap;
  }
  a->la_ent[a->la_cnt++] = e;
  return 0;
}

// Frees only the pointer array; the entries must already be freed or handed on.
void wlog_arr_free(eciwlogarr_t *a) {
  eci_g_memdrv.mem_free(a->la_ent);
  a->la_ent = nullptr;
  a->la_cnt = a->la_cap = 0;
}

int wlog_omitted(const eciwlog_t *log, const char *name) {
  for (int32_t i = 0; i < log->wl_omit_cnt; ++i)
    if (strcmp(log->wl_omit[i], name) == 0) return 1;
  return 0;
}

// Takes ownership of e: it is either linked (1) or freed (0), so callers must not touch it after a
// 0. The later le_time wins, and new_wins settles a tie: with 100 stored, a new entry of 90 is
// dropped, and one of 100 replaces it only if new_wins is set.
int wlog_merge(eciwlog_t *log, eciwlogent_t *e, bool new_wins) {
  for (eciwlogent_t *o = log->wl_hash[e->le_hash % (uint32_t)log->wl_hash_size]; o != nullptr;
       o = o->le_hnext) {
    if (!wlog_same(o, e)) continue;
    if (o->le_time > e->le_time || (o->le_time == e->le_time && !new_wins)) {
      wlog_ent_free(log, e);
      return 0;
    }
    unlink_hash(log, o);
    unlink_all(log, o);
    wlog_ent_free(log, o);
    // One match is enough, as each merge replaces the entry it finds. Leaving here also keeps the
    // loop from reading the freed o.
    break;
  }
  link(log, e);
  return 1;
}

void wlog_free_committed(eciwlog_t *log) {
  for (eciwlogent_t *e = log->wl_all, *n; e != nullptr; e = n) {
    n = e->le_anext;
    wlog_ent_free(log, e);
  }
  log->wl_all = nullptr;
  log->wl_all_cnt = 0;
  // The bucket array stays for reuse, so its heads must be zeroed or they would point at freed
  // entries.
  if (log->wl_hash != nullptr) memset(log->wl_hash, 0, (size_t)log->wl_hash_size * sizeof *log->wl_hash);
  log->wl_hash_cnt = 0;
}

namespace {

// The array keeps its capacity for the next transaction.
void drop_pending(eciwlog_t *log) {
  for (int32_t i = 0; i < log->wl_pending.la_cnt; ++i) wlog_ent_free(log, log->wl_pending.la_ent[i]);
  log->wl_pending.la_cnt = 0;
}

}  // namespace

// Builds a log from the definition, or returns null with everything allocated so far released. The
// log stores the wks and def pointers themselves, so it does not own either.
extern "C" eciwlog_t *eci_wlog_open(eciwks_t *wks, const ecirepdef_t *def) {
  if (def == nullptr) {
    WLOG_ERR(ECI_WLOG_E_NODEF_OPEN, "[WLOG] Replication definition is missing.");
    return nullptr;
  }
  auto *log = (eciwlog_t *)eci_g_memdrv.mem_malloc(sizeof(eciwlog_t));
  if (log == nullptr) {
    WLOG_ERR(1, "[WLOG] Out of memory.");
    return nullptr;
  }
  memset(log, 0, sizeof *log);
  log->wl_max_cnt = kDefaultMax;
  log->wl_close_commit = 1;
  log->wl_hash_size = kDefaultHash;
  log->wl_wks = wks;
  log->wl_def = def;
  log->wl_rep = wks != nullptr && wks->wk_par != nullptr ? wks->wk_par->wp_rep : 0;
  // The open properties are read first and the replication properties override them. Each step
  // falls back to the value before it: 500 followed by "abc" stays 500.
  if (def->rd_open_prop != nullptr)
    log->wl_max_cnt = positive(eci_prop_search_sect_val(def->rd_open_prop, ECI_REPDEF_P_LOG_MAX_CNT),
                               log->wl_max_cnt);
  log->wl_max_cnt = positive(rep_prop(def, ECI_REPDEF_P_LOG_MAX_CNT), log->wl_max_cnt);
  const char *v = rep_prop(def, ECI_REPDEF_P_LOG_CLEAR);
  log->wl_auto_clear = v != nullptr && strcasecmp(v, "auto") == 0;
  v = rep_prop(def, ECI_REPDEF_P_CLOSE_COMMIT);
  // On by default; only a value starting with f or F turns it off.
  log->wl_close_commit = !(v != nullptr && (v[0] == 'f' || v[0] == 'F'));
  log->wl_hash_size = positive(rep_prop(def, ECI_REPDEF_P_HASH_SIZE), log->wl_hash_size);
  v = rep_prop(def, ECI_REPDEF_P_TABLE);
  bool ok = v == nullptr || read_tables(log, v) == 0;
  if (ok) {
    log->wl_hash = (eciwlogent_t **)eci_g_memdrv.mem_malloc((uint64_t)log->wl_hash_size * sizeof(void *));
    if (log->wl_hash == nullptr) ok = WLOG_ERR(1, "[WLOG] Out of memory.") == 0;
    else memset(log->wl_hash, 0, (size_t)log->wl_hash_size * sizeof(void *));
  }
  if (ok && (log->wl_pool = wlog_pool_new()) == nullptr) ok = WLOG_ERR(1, "[WLOG] Out of memory.") == 0;
  if (ok && (log->wl_mutex = eci_mutex_create()) == nullptr)
    ok = WLOG_ERR(10, "[WLOG] Failed to create the log mutex.") == 0;
  // The mutex is created last, so no failure reaches this point with a mutex to dispose of.
  if (!ok) {
    wlog_pool_delete(log->wl_pool);
    eci_g_memdrv.mem_free(log->wl_hash);
    eci_g_memdrv.mem_free(log->wl_omit);
    eci_g_memdrv.mem_free(log);
    return nullptr;
  }
  return log;
}

// Uncommitted changes are dropped before the store is closed, while the committed entries are
// still there for that step. Memory is released even when the store close fails, so log is gone
// whatever the result.
extern "C" int eci_wlog_close(eciwlog_t *log) {
  if (log == nullptr) return 0;
  if (log->wl_mutex != nullptr) eci_mutex_dispose(log->wl_mutex);
  drop_pending(log);
  int rc = wlog_store_close(log);
  wlog_free_committed(log);
  for (int32_t i = 0; i < log->wl_store_list.la_cnt; ++i) wlog_ent_free(log, log->wl_store_list.la_ent[i]);
  wlog_arr_free(&log->wl_pending);
  wlog_arr_free(&log->wl_store_list);
  wlog_pool_delete(log->wl_pool);
  eci_g_memdrv.mem_free(log->wl_hash);
  eci_g_memdrv.mem_free(log->wl_omit);
  eci_g_memdrv.mem_free(log);
  return rc;
}

// Records one change as a pending entry, which reaches the committed lists only at the 'c' mark.
// Only the first key is used, and an omitted index counts as success.
extern "C" int eci_wlog_set_dml(eciwlog_t *log, eciwks_t *, int cmd, eciidx_t *idx,
                                const void *const *keys, const void *data, int32_t len) {
  if (log == nullptr || idx == nullptr || keys == nullptr || keys[0] == nullptr)
    return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  const eciidxdesc_t *d = &idx->ix_desc;
  if (d->id_kind != ECIIDX_KIND_MT) return WLOG_ERR(ECI_WLOG_E_KIND, "[WLOG] Not support index type [%d]", d->id_kind);
  if (wlog_omitted(log, d->id_name)) return 0;
  uint16_t keytype = d->id_keytype & 0xff;
  // A text key is stored with its terminator, so "ab" takes 3 bytes. Other types take their
  // in-memory size.
  int keylen = keytype == ECIDT_VARCHAR ? (int)strlen((const char *)keys[0]) + 1
                                        : eci_dt_size((ecidt_t)keytype, d->id_keysize, ECIDT_FORM_MEM);
  // The image holds the key length in 16 bits, hence the upper bound.
  if (keylen <= 0 || keylen > 0xffff) return WLOG_ERR(ECI_WLOG_E_KIND, "[WLOG] Not support index type [%d]", d->id_kind);
  if (data == nullptr || len < 0) len = 0;
  size_t namelen = strnlen(d->id_name, ECIIDX_NAME_SIZE - 1) + 1;
  uint32_t ilen = (uint32_t)(ECI_WLOG_IMG_HDR + namelen + (size_t)keylen + (size_t)len);
  /* The limit is checked before the entry is built: a refused change
   * allocates nothing, and a clear finds every entry of the log in its
   * lists. */
  if (log->wl_hash_cnt + log->wl_pending.la_cnt + 1 >= log->wl_max_cnt) {
    if (!log->wl_auto_clear)
      return WLOG_ERR(ECI_WLOG_E_LIMIT, "[WLOG] Limit on the number of replication logs has been exceeded.[%d]",
                      log->wl_pending.la_cnt);
    eci_wlog_log_clear(log);
  }
  eciwlogent_t *e = wlog_ent_new(log, ilen);
  if (e == nullptr) return -1;
  uint8_t *p = e->le_img;
  // Image header: six 16-bit fields at offsets 0 to 10, then the 32-bit value length at 12. Name,
  // key and value follow without padding. Readers take fields by offset, so the order must not
  // change.
  uint16_t h16[6] = {ECI_WLOG_MARK, (uint16_t)cmd, (uint16_t)namelen, d->id_keycols, (uint16_t)keylen, keytype};
  memcpy(p, h16, 12);
  uint32_t dl = (uint32_t)len;
  memcpy(p + 12, &dl, 4);
  memcpy(p + ECI_WLOG_IMG_HDR, d->id_name, namelen - 1);
  p[ECI_WLOG_IMG_HDR + namelen - 1] = 0;
  memcpy(p + ECI_WLOG_IMG_HDR + namelen, keys[0], (size_t)keylen);
  if (len > 0) memcpy(p + ECI_WLOG_IMG_HDR + namelen + keylen, data, (size_t)len);
  // Hashed only once the image is complete; the result picks the bucket when the entry is merged.
  e->le_hash = eci_wlog_image_hash(p);
  e->le_time = eci_time_epoch();
  e->le_flags = ECI_WLOG_EF_OWN;
  // After a failed push no list holds the entry, so it has to be freed here.
  if (wlog_arr_push(&log->wl_pending, e) != 0) {
    wlog_ent_free(log, e);
    return -1;
  }
  return 0;
}

extern "C" int eci_wlog_set_dcl(eciwlog_t *log, int mark) {
  if (log == nullptr) return 0;
  // A begin drops leftovers just as a rollback does.
  if (mark == 'b' || mark == 'r') {
    drop_pending(log);
  } else if (mark == 'c') {
    // Merging in recording order with new_wins set lets the later of two changes to the same key
    // win even when both carry the same time. The merge takes over each entry, so the count is
    // reset without freeing.
    for (int32_t i = 0; i < log->wl_pending.la_cnt; ++i) wlog_merge(log, log->wl_pending.la_ent[i], true);
    log->wl_pending.la_cnt = 0;
  }
  return 0;
}

// Empties all lists but keeps the arrays, buckets and settings, so recording can go on at once.
// The flag leaves a trace that entries were discarded.
extern "C" int eci_wlog_log_clear(eciwlog_t *log) {
  if (log == nullptr) return 0;
  drop_pending(log);
  wlog_free_committed(log);
  for (int32_t i = 0; i < log->wl_store_list.la_cnt; ++i) wlog_ent_free(log, log->wl_store_list.la_ent[i]);
  log->wl_store_list.la_cnt = 0;
  log->wl_flags |= ECI_WLOG_F_CLEARED;
  return 0;
}

namespace {

/* Runs fn on block 4 inside the calling thread's transaction, or an
 * automatic one without change-log marks. */
template <typename F>
int on_repid(eciwks_t *w, bool write, F fn) {
  int32_t me = eci_tm_thread_self();
  // A result of 1 means the transaction was started here and must be ended here. Otherwise the
  // caller's own transaction is left open, and ending it remains the caller's job.
  int began = eci_wtrn_begin_auto(w, me, 1);
  if (began < 0) return -1;
  void *p = nullptr;
  int rc = -1;
  if (eci_page_get(w->wk_stm, ECI_WKS_BLK_REPID, 0, &p) == ECI_WKS_BLK_REPID) {
    fn((uint8_t *)p);
    rc = write ? eci_page_write_release(w->wk_stm, p) : eci_page_release(w->wk_stm, p);
  }
  // A failed commit turns the result into a failure, even though fn has already run.
  if (began == 1) {
    if (rc == 0) rc = eci_wtrn_commit(w, me, 1);
    else eci_wtrn_rollback(w, me, 1);
  }
  return rc < 0 ? -1 : 0;
}

}  // namespace

// out16 needs room for 16 bytes. It may already be filled when -1 comes back, because the copy
// precedes the page release and commit.
extern "C" int eci_wlog_repid_get(eciwks_t *wks, uint8_t *out16) {
  if (wks == nullptr || out16 == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  return on_repid(wks, false, [&](uint8_t *p) { memcpy(out16, p, 16); });
}

extern "C" int eci_wlog_repid_set(eciwks_t *wks, const uint8_t *in16) {
  if (wks == nullptr || in16 == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  return on_repid(wks, true, [&](uint8_t *p) { memcpy(p, in16, 16); });
}

// The initialisers are positional and must follow the field order of eciwloghook_t.
const eciwloghook_t eci_g_wlog_hooks = {eci_wlog_open, eci_wlog_close, eci_wlog_set_dcl, eci_wlog_set_dml,
                                          eci_wlog_set_store};

// Replaces whatever hook was set, so a caller wanting the earlier one back must save it first.
extern "C" void eci_wlog_install(void) { eci_g_wlog_hook = &eci_g_wlog_hooks; }
