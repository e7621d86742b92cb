/*
 * Test helpers of the B-tree index: descriptors, an index created and
 * opened through the index driver layer over a fresh database, inserts of
 * numbered record ids, and the whole content of a search read back through
 * a cursor in either direction.
 */
#ifndef CORVANTA_TESTS_BT_IDX_TEST_UTIL_H
#define CORVANTA_TESTS_BT_IDX_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "eci_bt.h"
#include "eci_idx.h"
#include "error_test_util.h"
#include "stm_test_util.h"

/* One key as bytes in caller's form (int32 or a terminated text). */
using Key = std::vector<uint8_t>;

inline Key ikey(int32_t v) {
  Key k(4);
  memcpy(k.data(), &v, 4);
  return k;
}
inline Key skey(const std::string &s) {
  Key k(s.begin(), s.end());
  k.push_back(0);
  return k;
}
inline int32_t ival(const Key &k) {
  int32_t v;
  memcpy(&v, k.data(), 4);
  return v;
}
inline std::string sval(const Key &k) { return std::string(reinterpret_cast<const char *>(k.data())); }

struct IdxDef {
  ecidt_t ktype = ECIDT_INT32;
  int keysize = 0;   /* varchar characters */
  int group = 1;     /* G */
  int unit = 0;      /* U */
  int chunked = 1;   /* store kind */
  int ratio = 80;
  int ridsize = 8;
  int ridtype = 0;
  int delmode = 0;
  uint32_t delthr = 0, delamt = 0;
};

inline eciidxdesc_t make_desc(const IdxDef &s, uint32_t idxno = 7) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_BT;
  d.id_worda = (uint16_t)s.group;
  d.id_wordb = (uint16_t)s.unit;
  d.id_split = (uint16_t)s.ratio;
  d.id_ridsize = (uint16_t)s.ridsize;
  d.id_keytype = s.ktype;
  d.id_keysize = (uint16_t)s.keysize;
  d.id_rlkind = (uint16_t)s.chunked;
  d.id_keycols = 1;
  d.id_ridtype = (uint16_t)(int16_t)s.ridtype;
  d.id_delmode = (uint16_t)s.delmode;
  d.id_delthr = s.delthr;
  d.id_delamt = s.delamt;
  strcpy(d.id_name, "bt");
  d.id_idxno = idxno;
  return d;
}

/* A sort function ordering varchar keys backward. */
inline int backward(void *, const void *a, const void *b, ...) {
  const int c = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
  return c < 0 ? 1 : (c > 0 ? -1 : 0);
}

/* A key with its record ids, as a cursor hands them out. */
struct Entry {
  Key key;
  std::vector<uint64_t> rids;
  bool operator==(const Entry &o) const { return key == o.key && rids == o.rids; }
};

class BtIdxTest : public StoreTest {
 protected:
  void TearDown() override {
    eci_idx_close(idx_);
    idx_ = nullptr;
    StoreTest::TearDown();
  }

  /* Creates and opens the index described by def; false with the error's code. */
  bool open(const IdxDef &s) {
    def_ = s;
    desc_ = make_desc(s);
    if (eci_idx_create(stm_, &desc_) != 0) return false;
    idx_ = eci_idx_open(stm_, &desc_);
    return idx_ != nullptr;
  }
  ecibt_t *bt(int level = 0) const { return static_cast<ecibt_t *>(idx_->ix_level[level]); }

  int insert(const Key &k, uint64_t rid, int level = 0) {
    const void *keys[] = {k.data(), nullptr};
    return eci_idx_insert(idx_, level, keys, &rid, 8);
  }
  int remove(const Key &k, const uint64_t *rid, int level = 0) {
    const void *keys[] = {k.data(), nullptr};
    return eci_idx_delete(idx_, level, keys, rid);
  }
  int64_t count(int level = 0) {
    int64_t n = -1;
    EXPECT_EQ(eci_g_idx_bt.get_count(idx_->ix_level[level], &n), 0);
    return n;
  }

  /* Every key of the cursor's result with its record ids, in direction. */
  static std::vector<Entry> drain(ecibtcur_t *cur, int dir, bool varchar) {
    std::vector<Entry> out;
    for (int f; (f = eci_bt_cur_fetch(cur)) == 1;) {
      Entry e;
      uint8_t buf[ECI_BT_KEY_SIZE];
      EXPECT_EQ(eci_bt_cur_getkey(cur, buf, sizeof buf, 1), 0);
      e.key = varchar ? skey(reinterpret_cast<char *>(buf)) : Key(buf, buf + 4);
      void *p;
      int32_t len;
      for (int g; (g = eci_bt_cur_getdid(cur, &p, &len)) == 1;) {
        EXPECT_EQ(len, 8);
        uint64_t r;
        memcpy(&r, p, 8);
        e.rids.push_back(r);
      }
      out.push_back(e);
      if (out.size() > 100000) break;
    }
    (void)dir;
    return out;
  }

  /* The result of a search, read forward (open, turn forward) or backward
   * (open, park after the last, turn backward). */
  std::vector<Entry> read(int type, const Key &k1, const Key &k2, int dir, int level = 0) {
    ecibtcur_t *cur = eci_bt_cur_prepare(bt(level));
    EXPECT_NE(cur, nullptr);
    std::vector<Entry> out;
    if (eci_bt_cur_open(cur, type, k1.empty() ? nullptr : k1.data(),
                        k2.empty() ? nullptr : k2.data()) == 0) {
      if (dir == ECI_BT_BACKWARD) eci_bt_cur_fetch_edge(cur, 3, 0);
      eci_bt_cur_setdir(cur, dir);
      out = drain(cur, dir, ECIDT_KIND(def_.ktype) == ECIDT_VARCHAR);
    } else {
      ADD_FAILURE() << "open: " << eci_error_msg();
    }
    eci_bt_cur_close(cur);
    return out;
  }

  /* Record ids of a search collected into a list. */
  std::vector<uint64_t> collect(int type, const Key &k1, const Key &k2) {
    ecibtcur_t *cur = eci_bt_cur_prepare(bt());
    ecirlst_t *l = eci_rlst_alloc(nullptr, 8, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint64_t> out;
    EXPECT_GE(eci_bt_search(bt(), type, k1.empty() ? nullptr : k1.data(),
                            k2.empty() ? nullptr : k2.data(), cur),
              0);
    EXPECT_EQ(eci_bt_getlst(bt(), l, cur), 0) << eci_error_msg();
    for (int i = 0; i < l->count; i++) {
      uint64_t r;
      eci_rlst_get_id(l, i, &r);
      out.push_back(r);
    }
    eci_rlst_free(l);
    eci_bt_cur_close(cur);
    return out;
  }

  IdxDef def_;
  eciidxdesc_t desc_;
  eciidx_t *idx_ = nullptr;
};

inline std::vector<uint64_t> rids_of(const std::vector<Entry> &v) {
  std::vector<uint64_t> r;
  for (const Entry &e : v) r.insert(r.end(), e.rids.begin(), e.rids.end());
  return r;
}

#endif
