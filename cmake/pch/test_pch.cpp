// The one source of quor_test_pch, the program that owns the precompiled header which the test
// programs reuse (cmake/Helpers.cmake). Its main is GoogleTest's, running no test; only its
// precompiled header is of use.
