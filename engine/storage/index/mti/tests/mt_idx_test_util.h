/*
 * Test helpers of the multi-value and memory window indexes: descriptors,
 * indexes created and opened through the index driver layer over a fresh
 * database that can be reopened, and the whole content read back through
 * the layer's cursor as (key, value) pairs.
 */
#ifndef CORVANTA_TESTS_MT_IDX_TEST_UTIL_H
#define CORVANTA_TESTS_MT_IDX_TEST_UTIL_H

#include <stdio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bt_idx_test_util.h"
#include "eci_mt.h"

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<Key, Bytes>>;

struct MtDef {
  int mode = 0;
  ecidt_t ktype = ECIDT_INT32;
  int keysize = 0;
  int ridsize = 0; /* mode 4: the fixed value length */
  int delmode = 0;
  uint32_t delthr = 0, delamt = 0;
};

inline eciidxdesc_t mt_desc(const MtDef &s, uint32_t idxno) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_MT;
  d.id_subkind = (uint16_t)s.mode;
  d.id_ridsize = (uint16_t)s.ridsize;
  d.id_keytype = s.ktype;
  d.id_keysize = (uint16_t)s.keysize;
  d.id_keycols = 1;
  d.id_delmode = (uint16_t)s.delmode;
  d.id_delthr = s.delthr;
  d.id_delamt = s.delamt;
  snprintf(d.id_name, sizeof d.id_name, "mt%u", idxno);
  d.id_idxno = idxno;
  return d;
}

/* n bytes derived from seed, so that a value shows where it came from. */
inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 8));
  return b;
}

class MtIdxTest : public StoreTest {
 protected:
  void TearDown() override {
    eci_idx_close(idx_);
    idx_ = nullptr;
    StoreTest::TearDown();
  }

  /* Creates and opens an index described by def; false with the error recorded. */
  bool open(const MtDef &s, uint32_t idxno = 9) {
    eci_idx_close(idx_);
    idx_ = nullptr;
    def_ = s;
    desc_ = mt_desc(s, idxno);
    if (eci_idx_create(stm_, &desc_) != 0) return false;
    idx_ = eci_idx_open(stm_, &desc_);
    return idx_ != nullptr;
  }
  /* Opens a default index with key 1 committed, then puts key 2 at level 1
   * of a transaction this thread begins under the reserved lock. */
  void committedKeyAndOneAtLevel1(int32_t me) {
    ASSERT_TRUE(open(MtDef{})) << eci_error_msg();
    ASSERT_EQ(put(ikey(1), pattern(50, 1)), 0);
    ASSERT_EQ(eci_stm_sync(stm_), 0);
    ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_RESERVED), 0);
    ASSERT_EQ(eci_stm_begin(stm_, me), 0);
    ASSERT_EQ(eci_idx_begin(idx_, 1), 0);
    ASSERT_EQ(put(ikey(2), pattern(50, 2), 1), 0) << eci_error_msg();
  }
  /* Closes the index and the database and opens both again. */
  void reopen() {
    eci_idx_close(idx_);
    idx_ = nullptr;
    ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
    ASSERT_EQ(store_->close(), 0);
    ASSERT_TRUE(store_->open()) << eci_error_msg();
    stm_ = store_->stm();
    idx_ = eci_idx_open(stm_, &desc_);
    ASSERT_NE(idx_, nullptr) << eci_error_msg();
  }
  ecimt_t *mt(int level = 0) const { return static_cast<ecimt_t *>(idx_->ix_level[level]); }
  bool varchar() const { return ECIDT_KIND(def_.ktype) == ECIDT_VARCHAR; }

  int put(Key k, const Bytes &v, int level = 0) {
    const void *keys[] = {k.data(), nullptr};
    return eci_idx_insert(idx_, level, keys, v.data(), (int32_t)v.size());
  }
  int update(Key k, const Bytes &v) {
    const void *keys[] = {k.data(), nullptr};
    return eci_idx_update(idx_, 0, keys, v.data(), (int32_t)v.size());
  }
  int remove(Key k) {
    const void *keys[] = {k.data(), nullptr};
    return eci_idx_delete(idx_, 0, keys, nullptr);
  }
  /* The value of k through the point read; empty with the code in *code
   * when it fails. */
  Bytes get(const Key &k, int *code = nullptr) {
    const int n = eci_mt_idx_get_vdat(mt(), k.data(), nullptr, 0);
    if (code != nullptr) *code = n < 0 ? last_code() : 0;
    if (n < 0) return Bytes();
    Bytes b((size_t)n);
    EXPECT_EQ(eci_mt_idx_get_vdat(mt(), k.data(), b.data(), n), n);
    return b;
  }
  int64_t count(int level = 0) {
    int64_t n = -1;
    EXPECT_EQ(eci_g_idx_mt.get_count(idx_->ix_level[level], &n), 0);
    return n;
  }
  int32_t rows() const { return mt()->mt_hdr.mh_vrow.vr_rcnt; }

  /* Every (key, value) of a search through the layer's cursor, forward
   * or (parked after the last, turned) backward. */
  Pairs scan(eciidx_t *x, int type = ECI_BT_S_ALL, const Key &k1 = Key(), const Key &k2 = Key(),
             int dir = ECI_BT_FORWARD, int level = 0) {
    Pairs out;
    eciidxcur_t *c = eci_idx_cur_prepare(x, level);
    EXPECT_NE(c, nullptr) << eci_error_msg();
    if (c == nullptr) return out;
    const void *f[] = {k1.empty() ? nullptr : k1.data(), nullptr};
    const void *s[] = {k2.empty() ? nullptr : k2.data(), nullptr};
    EXPECT_EQ(eci_idx_cur_open(c, type, f, s, nullptr), 0) << eci_error_msg();
    if (dir == ECI_BT_BACKWARD) eci_idx_cur_fetch_offset(c, 3);
    eci_idx_cur_setdir(c, dir);
    while (eci_idx_cur_fetch(c) == 1) {
      uint8_t kb[ECI_BT_KEY_SIZE];
      EXPECT_EQ(eci_idx_cur_getkey(c, kb, sizeof kb, 1), 0);
      const Key k = varchar() ? skey(reinterpret_cast<char *>(kb))
                              : Key(kb, kb + eci_dt_size(def_.ktype, 0, ECIDT_FORM_MEM));
      void *v;
      int32_t n;
      while (eci_idx_cur_getdid(c, &v, &n) == 1)
        out.emplace_back(k, Bytes((uint8_t *)v, (uint8_t *)v + n));
      if (out.size() > 100000) break;
    }
    eci_idx_cur_close(c);
    return out;
  }
  Pairs all() { return scan(idx_); }

  MtDef def_;
  eciidxdesc_t desc_;
  eciidx_t *idx_ = nullptr;
};

/* Key number i of an index: an int32, or zero-padded text whose order is
 * the numbers' order. */
inline Key nkey(bool text, int i) {
  if (!text) return ikey(i);
  char b[16];
  snprintf(b, sizeof b, "k%05d", i);
  return skey(b);
}

/* A model's content in key order, as a cursor gives it. */
inline Pairs pairs_of(const std::map<int, Bytes> &m, bool text) {
  Pairs p;
  for (const auto &kv : m) p.emplace_back(nkey(text, kv.first), kv.second);
  return p;
}

#endif
