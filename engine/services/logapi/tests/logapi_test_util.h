/*
 * Test helpers of the log and property workspace interfaces: the engine
 * started per test with a fixed time zone, a scratch folder for the
 * workspaces, and record times built field by field.
 */
#ifndef CORVANTA_TESTS_LOGAPI_TEST_UTIL_H
#define CORVANTA_TESTS_LOGAPI_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "logapi.h"
#include "scratch_dir.h"

/* Local time is UTC in these tests, so that keys are plain to compute. */
inline void logapi_fixed_zone()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

inline logtime_t lt(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s,
                    int16_t ms = 0, uint64_t tag = 0)
{
    logtime_t t;
    memset(&t, 0, sizeof t);
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.msec = ms;
    t.tag = tag;
    return t;
}

/* The time i seconds after 2026-01-01 00:00:00 with tag. */
inline logtime_t lt_at(int i, uint64_t tag = 0)
{
    return lt(2026, 1, 1, (uint8_t)(i / 3600), (uint8_t)(i / 60 % 60), (uint8_t)(i % 60), 0, tag);
}

/* Milliseconds since 1970 of 2026-01-01 00:00:00 UTC. */
constexpr uint64_t kMs2026 = 1767225600000ULL;

/* The engine started with init for each test and ended after it. */
class LogApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logapi_fixed_zone(); }
  void SetUp() override
  {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, logapi_init(init_text())) << logapi_geterr();
  }
  void TearDown() override
  {
    logapi_end();
    logapi_clrerr();
  }
  virtual const char *init_text() { return nullptr; }
  std::string path(const char *n) const { return dir_ / n; }

  ScratchDir dir_;
};

#endif /* CORVANTA_TESTS_LOGAPI_TEST_UTIL_H */
