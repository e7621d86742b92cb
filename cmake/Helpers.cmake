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

# _quor_test_code(<target>): the debug-information flags and the linker of a test, benchmark or
# fuzz program.
# They link with gold (part of binutils like the default linker), four times as fast here on
# programs this size: the test command links over three hundred of them.
function(_quor_test_code name)
  target_link_options(${name} PRIVATE -fuse-ld=gold)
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

# quor_unity_library(<target> [ALONE <source> ...]): the library's sources are compiled eight to
# a unit (a generated file including each), so the headers they share (the JSON and HTTP
# libraries, the engine's interfaces) are parsed and their inline code generated once per eight
# sources rather than once per source: the core library alone took three times as long file by
# file. Names a source keeps to itself (unnamed namespaces, static functions, macros) must
# therefore be unique within its unit; the sources given after ALONE (relative to the calling
# folder) declare one that a neighbour declares too, and keep a unit each.
function(quor_unity_library name)
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(U_ALONE)
    set_source_files_properties(${U_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# quor_note_test_program(<name>): records "<top folder> <name>" (framework, core, components, ...)
# for scripts/sanitize.sh, which builds and runs only the programs of the suites it is given.
# Every test of the program carries the program's name as its CTest label.
function(quor_note_test_program name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${rel}")
  set_property(GLOBAL APPEND PROPERTY QUOR_TEST_PROGRAMS "${folder} ${name}")
endfunction()

# Test programs: nearly every test source parses GoogleTest (a few seconds of compiling each)
# and the headers under test, and generates the same inline and template code as its
# neighbours, so a test program's own sources are compiled with two savings:
# - QUOR_TEST_PCH: GoogleTest and the standard headers most tests use are parsed once, into a
#   precompiled header made by quor_test_pch (a tiny program with a test program's flags), and
#   every test program whose flags are the same reuses it. A program with options of its own
#   (another sanitizer, say) precompiles its own copy, since GCC refuses a header precompiled
#   with other code-generation flags.
# - QUOR_TEST_UNITY_BATCH: that many of the program's own sources are compiled together as one
#   unit (a generated file including each), so shared headers are parsed and shared inline
#   code generated once per batch. Helpers in unnamed namespaces therefore need names unique
#   within the program; a source that cannot have them sets SKIP_UNITY_BUILD_INCLUSION. A
#   folder turns it on for the test programs it adds after set(QUOR_TEST_UNITY ON), once their
#   sources compile together.
# Sources of the system that a test program compiles in stay out of both, and keep the build
# type's optimisation.
option(QUOR_TEST_PCH "Precompile GoogleTest once for all test programs" ON)
set(QUOR_TEST_UNITY_BATCH 8 CACHE STRING "Own sources of a test program compiled as one unit (0 or 1: each alone)")
set(QUOR_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream>
    <functional> <thread>)

if(QUOR_TEST_PCH)
  add_executable(quor_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch/test_pch.cpp)
  target_link_libraries(quor_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  _quor_test_code(quor_test_pch)
  target_compile_options(quor_test_pch PRIVATE ${QUOR_TEST_OPT_FLAGS})
  target_precompile_headers(quor_test_pch PRIVATE ${QUOR_TEST_PCH_HEADERS})
  get_target_property(QUOR_TEST_PCH_OPTIONS quor_test_pch COMPILE_OPTIONS)
  if(CCACHE_PROGRAM)
    # ccache caches units built with a precompiled header only when told that __TIME__ and
    # macros defined before the header cannot change its result (neither is used here).
    set(QUOR_TEST_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    set_target_properties(quor_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${QUOR_TEST_LAUNCHER}")
  endif()
endif()

# quor_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(quor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  _quor_test_code(${name})
  # Sources, options and definitions are still being added by the caller's CMakeLists.txt:
  # sort them once it has been read whole.
  # (Whether the folder wants unity batches is taken now: the variable may change below.)
  if(QUOR_TEST_UNITY)
    set(unity ON)
  else()
    set(unity OFF)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quor_test_program_finish ${name} ${unity})")
  # A case's time-out guards against a hang alone: the costliest cases (bodies of 16 MiB sent
  # through curl, most of their time page faults) take 20 s on a quiet machine and were cut at
  # 120 s beside a busy loop on every core with other builds running.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  # Read after every program's cases of the folder: the crowd cases take one lock.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM includes "${PROJECT_SOURCE_DIR}/cmake/CrowdTests.cmake")
  list(APPEND includes "${PROJECT_SOURCE_DIR}/cmake/CrowdTests.cmake")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
  quor_note_test_program(${name})
endfunction()

# _quor_test_program_finish(<name> <unity>): the test program's own sources (in tests/ or testing/
# folders) at QUOR_TEST_OPT_FLAGS, with the precompiled header and in unity batches; the
# system's sources it compiles in at the build type's optimisation, each alone.
function(_quor_test_program_finish name unity)
  get_target_property(sources ${name} SOURCES)
  set(own)
  set(product)
  foreach(s IN LISTS sources)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    elseif(s MATCHES "(^|/)(tests|testing)/[^/]*\\.(cc|cpp|cxx)$")
      list(APPEND own ${s})
    else()
      list(APPEND product ${s})
    endif()
  endforeach()

  if(QUOR_TEST_OPT_FLAGS)
    # Target options come after the build type's flags, and source options after both.
    target_compile_options(${name} PRIVATE ${QUOR_TEST_OPT_FLAGS})
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    string(REGEX MATCH "-O[^ ]*" product_opt " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
    if(NOT product_opt)
      set(product_opt -O0)
    endif()
    foreach(s IN LISTS product)
      # (Once: a source may belong to several test programs.)
      get_property(opts SOURCE ${s} PROPERTY COMPILE_OPTIONS)
      if(NOT "${product_opt}" IN_LIST opts)
        set_property(SOURCE ${s} APPEND PROPERTY COMPILE_OPTIONS ${product_opt})
      endif()
    endforeach()
  endif()
  if(product)
    set_source_files_properties(${product} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                                      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()

  if(QUOR_TEST_PCH AND own)
    get_target_property(opts ${name} COMPILE_OPTIONS)
    if("${opts}" STREQUAL "${QUOR_TEST_PCH_OPTIONS}")
      target_precompile_headers(${name} REUSE_FROM quor_test_pch)
    else()
      target_precompile_headers(${name} PRIVATE ${QUOR_TEST_PCH_HEADERS})
    endif()
    if(QUOR_TEST_LAUNCHER)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QUOR_TEST_LAUNCHER}")
    endif()
  endif()
  if(unity AND QUOR_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUOR_TEST_UNITY_BATCH})
  endif()
endfunction()

# quor_test_unity_groups(<name> <folder> "<source> <source> ..." ...): a test program whose own
# sources cannot all share one unit (file-local names declared twice, a using-directive that
# would reach its neighbours) is compiled in the groups given instead, each one unit; paths are
# relative to <folder>, and a source in no group is compiled alone.
function(quor_test_unity_groups name folder)
  set(i 0)
  foreach(group IN LISTS ARGN)
    separate_arguments(members UNIX_COMMAND "${group}")
    list(TRANSFORM members PREPEND "${folder}/")
    set_source_files_properties(${members} TARGET_DIRECTORY ${name} PROPERTIES UNITY_GROUP g${i})
    math(EXPR i "${i} + 1")
  endforeach()
  if(QUOR_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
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
