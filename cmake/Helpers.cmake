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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
  quor_note_test_program(${name})
endfunction()

# quor_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program, built but never run by CTest.
function(quor_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# quor_add_fuzz(<name> SOURCES ... LIBS ... CORPUS <dir>): one fuzz target, a source defining
# LLVMFuzzerTestOneInput. In the ordinary build it links the plain driver
# (cmake/fuzz/fuzz_main.cpp) and CTest replays every file of its seed corpus through it; with
# QUOR_LIBFUZZER on (the clang build of scripts/fuzz.sh) it links libFuzzer instead and
# registers no test.
option(QUOR_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)
set(QUOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
function(quor_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QUOR_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${QUOR_FUZZ_DIR}/fuzz_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS ${name})
    quor_note_test_program(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${QUOR_FUZZ_DIR})
  # "<name> <corpus>" lines for scripts/fuzz.sh (written by the top-level CMakeLists.txt).
  set_property(GLOBAL APPEND PROPERTY QUOR_FUZZ_TARGETS "${name} ${F_CORPUS}")
endfunction()
