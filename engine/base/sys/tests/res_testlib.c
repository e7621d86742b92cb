/* Loaded by the resource registry tests through eci_res_dlfunc. */

int res_testlib_answer(void) { return 42; }

int res_testlib_twice(int x) { return 2 * x; }
