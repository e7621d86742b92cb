/*
 * Test helpers of the record-list stores: one open store of either kind
 * behind one interface, with 8-byte record ids given as integers, so that
 * the same insert, delete and walk tables run against both.
 */
#ifndef CORVANTA_TESTS_RL_TEST_UTIL_H
#define CORVANTA_TESTS_RL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "eci_crl.h"
#include "eci_orl.h"
#include "eci_page.h"
#include "eci_rlst.h"
#include "stm_test_util.h"

constexpr int32_t kRlIdx = 5;
constexpr int32_t kRid = 8; /* record ids are one 8-byte unsigned main part */

enum class RlKind { Chunked, Ordered };

struct RlCfg {
  const char *name;
  RlKind kind;
  int32_t unit;  /* record ids per chunk unit */
  int32_t par2;  /* growth mode of the chunked store */
  int32_t cblk;  /* pages per allocation of the ordered store */

  int32_t e() const { return (kStmBlk - ECI_SEG_DATA_HDR) / (unit * kRid); }
  /* The count at which the next insertion leaves the chunk form. */
  int32_t threshold() const { return (e() - 1) * unit; }
  int32_t absent() const { return kind == RlKind::Chunked ? ECI_CRL_E_ABSENT : ECI_ORL_E_ABSENT; }
};

inline std::ostream &operator<<(std::ostream &os, const RlCfg &c) { return os << c.name; }

inline std::vector<uint64_t> rl_ids(const ecirlst_t *l) {
  std::vector<uint64_t> v((size_t)l->count);
  if (l->count > 0) memcpy(v.data(), l->ids, v.size() * 8);
  return v;
}

/* One store of either kind in storage stm. */
class RlStore {
 public:
  RlStore(ecistm_t *stm, const RlCfg &cfg) : cfg_(cfg) {
    if (cfg.kind == RlKind::Chunked)
      root_ = eci_seg_create(stm, kRlIdx, cfg.unit * kRid);
    else
      root_ = eci_orl_create(stm, kRid, 0, kRlIdx, cfg.unit, cfg.cblk);
    if (root_ != 0) open(stm);
  }
  ~RlStore() { close(); }
  RlStore(const RlStore &) = delete;
  RlStore &operator=(const RlStore &) = delete;

  bool ok() const { return crl_ != nullptr || orl_ != nullptr; }
  void open(ecistm_t *stm) {
    close();
    if (cfg_.kind == RlKind::Chunked)
      crl_ = eci_crl_open(stm, kRlIdx, root_, cfg_.unit, kRid, 0, 65, cfg_.par2);
    else
      orl_ = eci_orl_open(stm, kRlIdx, root_);
  }
  void close() {
    eci_crl_close(crl_);
    eci_orl_close(orl_);
    crl_ = nullptr;
    orl_ = nullptr;
  }
  /* Works on a copy of the handle from here on, as a transaction level
   * does; end_copy keeps the copy (commit) or goes back to the handle as
   * it was (rollback). */
  bool begin_copy() {
    saved_crl_ = crl_;
    saved_orl_ = orl_;
    crl_ = saved_crl_ ? eci_crl_desc_dup(saved_crl_) : nullptr;
    orl_ = saved_orl_ ? eci_orl_desc_dup(saved_orl_) : nullptr;
    return ok();
  }
  void end_copy(bool keep) {
    if (!keep) {
      std::swap(crl_, saved_crl_);
      std::swap(orl_, saved_orl_);
    }
    eci_crl_desc_free(saved_crl_);
    eci_orl_desc_free(saved_orl_);
    saved_crl_ = nullptr;
    saved_orl_ = nullptr;
  }
  ecicrl_t *crl() const { return crl_; }
  eciorl_t *orl() const { return orl_; }
  uint32_t root() const { return root_; }

  int insert(ecisegloc_t *a, int32_t n, uint64_t id) {
    return crl_ ? eci_crl_insert(crl_, a, n, &id) : eci_orl_insert(orl_, a, n, &id);
  }
  int del(ecisegloc_t *a, int32_t n, uint64_t id) {
    return crl_ ? eci_crl_delete(crl_, a, n, &id) : eci_orl_delete(orl_, a, n, &id);
  }
  int gettop(ecisegloc_t *a, int32_t n, uint64_t *out) {
    return crl_ ? eci_crl_gettop(crl_, a, n, out) : eci_orl_gettop(orl_, a, n, out);
  }
  int free(ecisegloc_t *a) { return crl_ ? eci_crl_free(crl_, a) : eci_orl_free(orl_, a); }
  /* The list's record ids in the order the store hands them out; -1 as
   * the first element on failure. */
  int getlst(ecisegloc_t *a, int32_t n, std::vector<uint64_t> *out, int32_t *intr = nullptr) {
    ecirlst_t *l = eci_rlst_alloc(nullptr, kRid, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
    int rc = crl_ ? eci_crl_getlst(crl_, a, n, l) : eci_orl_getlst(orl_, a, n, l, intr);
    *out = rl_ids(l);
    eci_rlst_free(l);
    return rc;
  }

 private:
  RlCfg cfg_;
  uint32_t root_ = 0;
  ecicrl_t *crl_ = nullptr;
  eciorl_t *orl_ = nullptr;
  ecicrl_t *saved_crl_ = nullptr; /* the handle under a copy */
  eciorl_t *saved_orl_ = nullptr;
};

/* A list under test with the set of record ids it must hold. */
struct RlList {
  ecisegloc_t addr{};
  std::set<uint64_t> model;
  int32_t n() const { return (int32_t)model.size(); }
  bool chunk() const { return addr.sl_unit != 0; }
  bool zero() const { return addr.sl_bno == 0 && addr.sl_unit == 0 && addr.sl_cnt == 0; }
};

/* Deterministic pseudo-random ids in [0, range). */
inline std::vector<uint64_t> rl_random(size_t count, uint64_t range, uint64_t seed) {
  std::vector<uint64_t> v;
  uint64_t x = seed;
  for (size_t i = 0; i < count; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back((x >> 33) % range);
  }
  return v;
}

class RlTest : public StoreTest {
 protected:

};

#endif /* CORVANTA_TESTS_RL_TEST_UTIL_H */
