/*
 * Test helpers of the cursors: B-tree indexes over a fresh database, each
 * record id inserted under one key, cursors prepared from a short
 * description of their search, and everything a cursor yields read back.
 */
#ifndef CORVANTA_TESTS_CUR_TEST_UTIL_H
#define CORVANTA_TESTS_CUR_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

#include "bt_idx_test_util.h"
#include "eci_cur.h"

using Ids = std::vector<uint64_t>;

class CurTest : public StoreTest {
 protected:
  void TearDown() override {
    for (eciidx_t *i : open_) eci_idx_close(i);
    open_.clear();
    StoreTest::TearDown();
  }

  /* Creates and opens an index described by def; null with the error's code. */
  eciidx_t *index(const IdxDef &s) {
    eciidxdesc_t d = make_desc(s, next_no_);
    snprintf(d.id_name, sizeof d.id_name, "idx%u", next_no_);
    next_no_++;
    if (eci_idx_create(stm_, &d) != 0) return nullptr;
    eciidx_t *i = eci_idx_open(stm_, &d);
    if (i != nullptr) open_.push_back(i);
    return i;
  }
  /* A non-unique int32 index: groups of 4 record ids, the rest in the
   * chunked (or, with chunked 0, the ordered) store. */
  eciidx_t *multi(int chunked = 1) {
    IdxDef s;
    s.group = 4;
    s.unit = 16;
    s.chunked = chunked;
    return index(s);
  }

  static void put(eciidx_t *idx, const Key &k, uint64_t rid) {
    const void *keys[] = {k.data(), nullptr};
    ASSERT_EQ(eci_idx_insert(idx, 0, keys, &rid, 8), 0) << eci_error_msg();
  }

  /* A prepared cursor of op over int32 keys, or null. */
  static ecicur_t *prep(eciidx_t *idx, int op, const std::vector<int32_t> &ks) {
    std::vector<Key> kb;
    for (int32_t v : ks) kb.push_back(ikey(v));
    std::vector<const void *> kp;
    for (const Key &k : kb) kp.push_back(k.data());
    kp.push_back(nullptr);
    return eci_cur_prepare(idx, 0, op, 0, kp.data(), nullptr, -1, ECI_CUR_LOCK_NONE);
  }
  static ecicur_t *prep_exec(eciidx_t *idx, int op, const std::vector<int32_t> &ks) {
    ecicur_t *c = prep(idx, op, ks);
    EXPECT_NE(c, nullptr) << eci_error_msg();
    if (c != nullptr) {
      EXPECT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
    }
    return c;
  }

  static uint64_t did(ecicur_t *c) {
    const void *p = nullptr;
    int32_t len = 0;
    EXPECT_EQ(eci_cur_get_did(c, &p, &len), 0);
    uint64_t v = 0;
    if (p != nullptr && len > 0 && len <= 8) memcpy(&v, p, (size_t)len);
    return v;
  }
  /* Every record id from the first to the end (dir 0) or from the last
   * back to the first (dir 1). */
  static Ids drain(ecicur_t *c, int dir = ECI_CUR_NEXT) {
    Ids v;
    EXPECT_EQ(eci_cur_fetch(c, dir == ECI_CUR_NEXT ? ECI_CUR_BEFORE_FIRST : ECI_CUR_AFTER_LAST), 1)
        << eci_error_msg();
    int r;
    while ((r = eci_cur_fetch(c, dir)) == 1 && v.size() <= 1000000) v.push_back(did(c));
    EXPECT_EQ(r, 0) << eci_error_msg();
    return v;
  }

  std::vector<eciidx_t *> open_;
  uint32_t next_no_ = 3;
};

#endif
