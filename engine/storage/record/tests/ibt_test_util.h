/*
 * A block store in memory for in-block tree tests: numbered blocks handed
 * out through the tree's callbacks, with a count of holds still open so a
 * test can see that every get ends in a release, write back or delete, and
 * a switch that makes the n-th new block fail.
 */
#ifndef CORVANTA_TESTS_IBT_TEST_UTIL_H
#define CORVANTA_TESTS_IBT_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <map>
#include <vector>

#include "eci_error.h"
#include "eci_ibt.h"

struct IbtStore {
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  uint32_t next_bno = 2;
  int held = 0;
  int fail_new_in = -1; /* new blocks left before one fails; -1 never */
  int16_t block_size = 0;

  uint8_t *hdr(const eciibt_t &d, uint32_t bno) { return blocks.at(bno).data() + d.hdr_offset; }
  uint32_t word(const eciibt_t &d, uint32_t bno, int i) {
    uint32_t w;
    memcpy(&w, hdr(d, bno) + 4 * i, 4);
    return w;
  }
  void set_word(const eciibt_t &d, uint32_t bno, int i, uint32_t v) {
    memcpy(hdr(d, bno) + 4 * i, &v, 4);
  }

  static uint32_t blk_new(void *o, void **blk) {
    auto *s = static_cast<IbtStore *>(o);
    if (s->fail_new_in == 0) {
      eci_error_set(nullptr, 0, 23001, 0, "no block", nullptr, 0);
      return 0;
    }
    if (s->fail_new_in > 0) s->fail_new_in--;
    uint32_t bno = s->next_bno++;
    auto &b = s->blocks[bno];
    b.assign((size_t)s->block_size, 0xA5); /* the tree must not trust fresh bytes */
    s->held++;
    *blk = b.data();
    return bno;
  }
  static void *blk_get(void *o, uint32_t bno) {
    auto *s = static_cast<IbtStore *>(o);
    auto it = s->blocks.find(bno);
    if (it == s->blocks.end()) {
      eci_error_set(nullptr, 0, 23001, 0, "no block %u", nullptr, 0, bno);
      return nullptr;
    }
    s->held++;
    return it->second.data();
  }
  static void blk_release(void *o, uint32_t, void *) { static_cast<IbtStore *>(o)->held--; }
  static int blk_write(void *o, uint32_t, void *) {
    static_cast<IbtStore *>(o)->held--;
    return 0;
  }
  static int blk_delete(void *o, uint32_t bno, void *) {
    auto *s = static_cast<IbtStore *>(o);
    s->held--;
    s->blocks.erase(bno);
    return 0;
  }

  /* A definition over this store; the caller sets the key operations. */
  eciibt_t def(int16_t key_size, int16_t value_size, int16_t capacity, int32_t split_pct,
               int16_t hdr_offset = 0) {
    eciibt_t d;
    memset(&d, 0, sizeof d);
    d.owner = this;
    d.key_size = key_size;
    d.value_size = value_size;
    d.usable = (int16_t)(ECI_IBT_HDR_SIZE + capacity * (key_size + value_size));
    d.hdr_offset = hdr_offset;
    block_size = (int16_t)(d.usable + hdr_offset);
    d.blk_new = blk_new;
    d.blk_get = blk_get;
    d.blk_release = blk_release;
    d.blk_write = blk_write;
    d.blk_delete = blk_delete;
    d.split_pct = split_pct;
    return d;
  }
};

#endif /* CORVANTA_TESTS_IBT_TEST_UTIL_H */
