# Scripted components (the embedded interpreter, scripted types and instances, the base package
# pycomponent_base.zip built from python/) and discovery through the loader program
# (tools/coreloader). Included at the end of this folder's CMakeLists.txt.

# Flags of the embedding library itself, not of whatever python3-config is first on the path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python-3.11-embed)
find_program(QUOR_PYTHON3 python3 REQUIRED)

target_sources(quorframework PRIVATE
  scripted/lib_python_context.cpp
  scripted/quor_py_compo_api.cpp
  scripted/quor_py_compo_api_output.cpp
  scripted/quor_py_compo_api_inport.cpp
  scripted/py_helpers.cpp
  scripted/component_base_py.cpp
  scripted/component_instance_py.cpp
  registry/child_process.cpp
  registry/component_discovery.cpp)
target_link_libraries(quorframework PRIVATE PkgConfig::PYTHON_EMBED)

# Built into build/share/, where the core finds it beside its own installation root build/
# (build/bin/quorcore).
set(QUOR_PYCOMPONENT_BASE_ZIP ${PROJECT_BINARY_DIR}/share/pycomponent_base.zip CACHE INTERNAL
    "the scripted component base package as built")
set(QUOR_TEST_PYTHON_DIR ${CMAKE_CURRENT_SOURCE_DIR}/testing/python CACHE INTERNAL
    "module folder of the scripted test components")
file(GLOB_RECURSE QUOR_PYCOMPONENT_BASE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/scripted/python/corvantavelkrin/*.py)
add_custom_command(
  OUTPUT ${QUOR_PYCOMPONENT_BASE_ZIP}
  COMMAND ${QUOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/scripted/python/make_zip.py ${QUOR_PYCOMPONENT_BASE_ZIP}
          ${CMAKE_CURRENT_SOURCE_DIR}/scripted/python
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripted/python/make_zip.py ${QUOR_PYCOMPONENT_BASE_SOURCES}
  COMMENT "Building pycomponent_base.zip")
add_custom_target(pycomponent_base ALL DEPENDS ${QUOR_PYCOMPONENT_BASE_ZIP})
install(FILES ${QUOR_PYCOMPONENT_BASE_ZIP} DESTINATION share)

# A framework starts the interpreter; the framework tests keep one for their whole process, so
# that the frameworks the tests make share it.
target_sources(quorframework_tests PRIVATE testing/interpreter_environment.cpp)

# Discovery, the interpreter and scripted components, in a test program of their own: each
# needs the base package, the scripted test modules and the loader program.
quor_add_test(quorframework_py_tests
  SOURCES
    testing/interpreter_environment.cpp
    scripted/tests/lib_python_context_test.cpp
    scripted/tests/component_py_test.cpp
    scripted/tests/component_py_api_test.cpp
    registry/tests/component_discovery_test.cpp
  LIBS quorframework quorcoreinternal PkgConfig::PYTHON_EMBED)
add_dependencies(quorframework_py_tests pycomponent_base quor_coreloader)
target_compile_definitions(quorframework_py_tests PRIVATE
  QUOR_PYCOMPONENT_BASE_ZIP="${QUOR_PYCOMPONENT_BASE_ZIP}"
  QUOR_TEST_PYTHON_DIR="${QUOR_TEST_PYTHON_DIR}"
  QUOR_CORE_LOADER="$<TARGET_FILE:quor_coreloader>")

# Libraries discovery meets in a component folder: a second type id, and one that prints to
# standard output while it is loaded.
add_library(quor_test_plugin_second MODULE testing/plugins/test_plugin.c)
target_compile_definitions(quor_test_plugin_second PRIVATE
  PLUGIN_UUID="5c1b7e2a-9d3f-4e61-8a0b-33c2d4e5f607" PLUGIN_NAME="second plugin")
add_library(quor_test_plugin_noisy MODULE testing/plugins/noisy_plugin.c)
foreach(variant second noisy)
  target_include_directories(quor_test_plugin_${variant} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(quor_test_plugin_${variant} PRIVATE -fexceptions)
endforeach()
# The scripted interface's end-to-end test reads from the native sequence writer.
add_dependencies(quorframework_py_tests quor_test_sequence_writer)
target_compile_definitions(quorframework_py_tests PRIVATE
  QUOR_TEST_SEQUENCE_WRITER="$<TARGET_FILE:quor_test_sequence_writer>")
foreach(variant ok no_symbol second noisy)
  add_dependencies(quorframework_py_tests quor_test_plugin_${variant})
  string(TOUPPER ${variant} upper)
  target_compile_definitions(quorframework_py_tests PRIVATE
    QUOR_TEST_PLUGIN_${upper}="$<TARGET_FILE:quor_test_plugin_${variant}>")
endforeach()

# The loader's document as discovery reads it; the ordinary build replays
# fuzz/corpus/loader_document/.
quor_add_fuzz(quorframework_loader_document_fuzz SOURCES registry/fuzz/loader_document_fuzz.cpp
              LIBS quorframework quorcoreinternal
              CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/registry/fuzz/corpus/loader_document)

# When the interpreter may end; each case needs a process of its own (an interpreter left
# running is never ended), so this program has no shared interpreter, is not a *_tests program
# run whole, and CTest runs each case alone.
add_executable(quorframework_interpreter_end_check scripted/tests/interpreter_end_test.cpp)
target_link_libraries(quorframework_interpreter_end_check PRIVATE quorframework quorcoreinternal
                      PkgConfig::PYTHON_EMBED GTest::gtest GTest::gtest_main Threads::Threads)
gtest_discover_tests(quorframework_interpreter_end_check DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                     LABELS quorframework_interpreter_end_check)
quor_note_test_program(quorframework_interpreter_end_check)  # for scripts/sanitize.sh

# Stored values converted for scripts (any type code, array size and bytes) in an embedded
# interpreter; the ordinary build replays fuzz/corpus/py_value/.
quor_add_fuzz(quorframework_py_value_fuzz SOURCES scripted/fuzz/py_value_fuzz.cpp
              LIBS quorframework quorcoreinternal PkgConfig::PYTHON_EMBED
              CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/scripted/fuzz/corpus/py_value)
add_dependencies(quorframework_py_value_fuzz pycomponent_base)
if(NOT QUOR_LIBFUZZER)
  # In a sanitizer build the replay ends the interpreter at exit, which keeps a few blocks of
  # its own past that end.
  set_tests_properties(quorframework_py_value_fuzz PROPERTIES
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
endif()
target_compile_definitions(quorframework_py_value_fuzz PRIVATE QUOR_PYCOMPONENT_BASE_ZIP="${QUOR_PYCOMPONENT_BASE_ZIP}")

# insert_single_value beside quor_outcolumn_insert_ts, read_from_in_port_reader beside a
# pure-Python struct walker over the same records; a tiny run is a test (it fails when a value
# goes missing on either side).
quor_add_bench(quorframework_py_api_bench SOURCES scripted/bench/py_api_bench.cpp
               LIBS quorframework quorcoreinternal PkgConfig::PYTHON_EMBED)
add_dependencies(quorframework_py_api_bench pycomponent_base quor_test_plugin_ok)
target_compile_definitions(quorframework_py_api_bench PRIVATE
  QUOR_PYCOMPONENT_BASE_ZIP="${QUOR_PYCOMPONENT_BASE_ZIP}"
  QUOR_BENCH_PYTHON_DIR="${QUOR_TEST_PYTHON_DIR}"
  QUOR_BENCH_PLUGIN="$<TARGET_FILE:quor_test_plugin_ok>")
add_test(NAME quorframework_py_api_bench_tiny COMMAND quorframework_py_api_bench --tiny)
set_tests_properties(quorframework_py_api_bench_tiny PROPERTIES TIMEOUT 120)
