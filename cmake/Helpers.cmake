# Test, benchmark and fuzz programs. Nearly all of the build's time goes into compiling test
# sources (each one parses GoogleTest and the headers under test, then generates code for every
# assertion), so their code is compiled more cheaply than the code under test:
# - QUOR_TEST_DEBUG_FLAGS (default -g1) replaces the build type's full debug information for
#   test, benchmark and fuzz programs: line tables are enough for a backtrace or a sanitizer
#   report to name file and line, and full -g made a test source take half again as long.
# - QUOR_TEST_OPT_FLAGS (default -O1) is the optimisation of the tests' and fuzz targets' own
#   sources (those in tests/, testing/ and fuzz/ folders), a third cheaper than -O2. Sources of
#   the system that a test program compiles in, and benchmarks, which measure, keep -O2.
# The libraries and programs under test keep the build type's flags. Set either empty to keep
# the build type's.
set(QUOR_TEST_DEBUG_FLAGS -g1 CACHE STRING "Debug-information flags of test, benchmark and fuzz programs")
set(QUOR_TEST_OPT_FLAGS -O1 CACHE STRING "Optimisation flags of the sources in tests/, testing/ and fuzz/ folders")

# _quor_test_code(<target>): the debug-information flags of a test, benchmark or fuzz program.
function(_quor_test_code name)
  if(QUOR_TEST_DEBUG_FLAGS)
    # Target options come after the build type's flags, so these win over its -g.
    target_compile_options(${name} PRIVATE ${QUOR_TEST_DEBUG_FLAGS})
  endif()
endfunction()

# _quor_test_sources_later(<target>): QUOR_TEST_OPT_FLAGS on the target's test-owned sources,
# once the CMakeLists.txt that made it has added all of them (several add theirs afterwards).
function(_quor_test_sources_later name)
  if(QUOR_TEST_OPT_FLAGS)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quor_test_sources_opt ${name})")
  endif()
endfunction()

function(_quor_test_sources_opt name)
  get_target_property(sources ${name} SOURCES)
  foreach(s IN LISTS sources)
    if(s MATCHES "^\\$<")
      continue()
    endif()
    if(s MATCHES "(^|/)(tests|testing|fuzz)/[^/]*\\.(c|cc|cpp|cxx)$")
      # A source option comes after the target's and the build type's, so it wins over -O2.
      # (Once: a source may belong to several test programs.)
      get_property(opts SOURCE ${s} PROPERTY COMPILE_OPTIONS)
      if(NOT "${QUOR_TEST_OPT_FLAGS}" IN_LIST opts)
        set_property(SOURCE ${s} APPEND PROPERTY COMPILE_OPTIONS ${QUOR_TEST_OPT_FLAGS})
      endif()
    endif()
  endforeach()
endfunction()

# quor_note_test_program(<name>): records "<top folder> <name>" (framework, core, components, ...)
# for scripts/sanitize.sh, which builds and runs only the programs of the suites it is given.
# Every test of the program carries the program's name as its CTest label.
function(quor_note_test_program name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${rel}")
  set_property(GLOBAL APPEND PROPERTY QUOR_TEST_PROGRAMS "${folder} ${name}")
endfunction()

# quor_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(quor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  _quor_test_code(${name})
  _quor_test_sources_later(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
  quor_note_test_program(${name})
endfunction()

# quor_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program. The test command
# builds only the benchmarks that CTest runs (a check run registered in the same CMakeLists.txt
# under a test name that starts with the benchmark's name, such as <name>_tiny); the others are
# built with QUOR_BENCH on (scripts/bench.sh) or by naming their target.
option(QUOR_BENCH "Build every benchmark, not only those CTest runs" OFF)
function(quor_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  _quor_test_code(${name})
  if(NOT QUOR_BENCH)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    # The check run is added after this call: look for it once the whole file has been read.
    # (EVAL, so that the name is taken now rather than when the call runs.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quor_bench_keep_checked ${name})")
  endif()
endfunction()

function(_quor_bench_keep_checked name)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    string(FIND "${t}" "${name}" at)
    if(at EQUAL 0)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL OFF)
      return()
    endif()
  endforeach()
endfunction()

# quor_add_fuzz(<name> SOURCES ... LIBS ... CORPUS <dir>): one fuzz target, a source defining
# LLVMFuzzerTestOneInput. In the ordinary build it links the plain driver
# (cmake/fuzz/fuzz_main.cpp, compiled once for all targets) and CTest replays every file of its
# seed corpus through it; with QUOR_LIBFUZZER on (the clang build of scripts/fuzz.sh) it links
# libFuzzer instead and registers no test.
option(QUOR_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(QUOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
if(NOT QUOR_LIBFUZZER)
  add_library(quor_fuzz_main OBJECT ${QUOR_FUZZ_DIR}/fuzz_main.cpp)
  _quor_test_code(quor_fuzz_main)
  target_compile_options(quor_fuzz_main PRIVATE ${QUOR_TEST_OPT_FLAGS})
endif()
function(quor_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QUOR_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} $<TARGET_OBJECTS:quor_fuzz_main>)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS ${name})
    quor_note_test_program(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${QUOR_FUZZ_DIR})
  _quor_test_code(${name})
  _quor_test_sources_later(${name})
  # "<name> <corpus>" lines for scripts/fuzz.sh (written by the top-level CMakeLists.txt).
  set_property(GLOBAL APPEND PROPERTY QUOR_FUZZ_TARGETS "${name} ${F_CORPUS}")
endfunction()
