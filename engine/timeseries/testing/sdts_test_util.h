/*
 * Test helper of the database tests: the engine library started for one
 * test and ended after it, for the tests that open stored databases
 * (their dictionaries are storage-engine workspaces).
 */
#ifndef SDTS_TEST_UTIL_H
#define SDTS_TEST_UTIL_H

#include "sd.h"

/* sd_init with the given start string while in scope. Ending the library
 * also ends the process-wide variable table, so a test holding one runs
 * in its own process (as CTest runs every test). */
class EngineStarted {
public:
    explicit EngineStarted(const char *init = nullptr) : ok_(sd_init(init) == 0) {}
    ~EngineStarted() { sd_end(); }
    EngineStarted(const EngineStarted &) = delete;
    EngineStarted &operator=(const EngineStarted &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

#endif /* SDTS_TEST_UTIL_H */
