# The target "runtime": what scripts/run.sh runs and installs, and nothing else. The core, the
# component loader, the scripted base package and every component plug-in (a MODULE library
# named "<name>-component", the name the run command gathers plug-ins by). The built-in
# component comes with the core. It stays out of the default build, which also makes the
# tests, fuzz targets and benchmarks; the test command builds everything.
#
# Included at the end of the top-level CMakeLists.txt, once every folder has made its targets.

# _quor_plugins_in(<folder> <out var>): the component plug-in targets made in <folder> and below.
function(_quor_plugins_in folder out)
  set(found "")
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "MODULE_LIBRARY" AND t MATCHES "-component$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subfolders)
    _quor_plugins_in(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

_quor_plugins_in(${PROJECT_SOURCE_DIR} quor_component_plugins)
add_custom_target(runtime)
add_dependencies(runtime quorcore quor_coreloader pycomponent_base ${quor_component_plugins})


# The run command's files, the plug-ins it gathers and the files `cmake --install` installs are all
# built by the target (scripts/check_runtime.py), so a new plug-in cannot be left out of it.
if(CMAKE_GENERATOR STREQUAL "Ninja")
  find_program(QUOR_RUNTIME_PYTHON3 python3 REQUIRED)
  add_test(NAME runtime_target_check
    COMMAND ${QUOR_RUNTIME_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check_runtime.py ${PROJECT_BINARY_DIR}
            ${CMAKE_MAKE_PROGRAM} ${PROJECT_SOURCE_DIR}/scripts/run.sh)
  set_tests_properties(runtime_target_check PROPERTIES TIMEOUT 60)
endif()
