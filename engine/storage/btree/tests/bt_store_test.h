/*
 * A fixture for B-tree tests: a freshly created database and the B-tree's
 * work area.
 */
#ifndef CORVANTA_TESTS_BT_STORE_TEST_H
#define CORVANTA_TESTS_BT_STORE_TEST_H

#include <gtest/gtest.h>

#include "eci_btitem.h"
#include "stm_test_util.h"

class BtStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    per_ = eci_bt_alloc_per();
    ASSERT_NE(per_, nullptr);
  }
  void TearDown() override {
    eci_bt_free_per(per_);
    StoreTest::TearDown();
  }

  ecibtper_t *per_ = nullptr;
};

#endif
