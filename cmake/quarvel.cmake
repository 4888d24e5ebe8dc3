# Shared helpers: every directory is one library target; tests mirror the source tree.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)

# Warnings are errors in our own code only.
set(QUARVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports coroutine frame allocations as mismatched new/delete, and at -O3 flags libstdc++'s own
  # string copies as overlapping (-Wrestrict): both are false alarms.
  list(APPEND QUARVEL_WARNINGS -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Checks the lock annotations of lib/core/thread_annotations.h (g++ has no such analysis).
  list(APPEND QUARVEL_WARNINGS -Wthread-safety)
endif()

# quarvel_use_tcmalloc(<target>): tcmalloc replaces malloc for the whole executable (the bundle runs with it,
# and so do the load-test servers that stand for it). Sanitizer builds bring an allocator of their own and
# go without; QUARVEL_HAVE_TCMALLOC tells the code which one it got.
function(quarvel_use_tcmalloc target)
  if(QUARVEL_SANITIZE OR QUARVEL_TSAN OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  pkg_check_modules(GPERFTOOLS_TCMALLOC REQUIRED IMPORTED_TARGET GLOBAL libtcmalloc)
  target_link_libraries(${target} PRIVATE PkgConfig::GPERFTOOLS_TCMALLOC)
  target_compile_definitions(${target} PUBLIC QUARVEL_HAVE_TCMALLOC)
endfunction()

# quarvel_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(quarvel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  # One target builds every library of lib/ and pkg/, and kubesim's (a cluster's worth of threads),
  # whatever its name: CI's clang stage checks their lock annotations as it compiles them.
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(_dir MATCHES "^(lib|pkg)/" OR _dir MATCHES "^tools/kubesim(/|$)")
    if(NOT TARGET quarvel_lib_and_pkg_libraries)
      add_custom_target(quarvel_lib_and_pkg_libraries)
    endif()
    add_dependencies(quarvel_lib_and_pkg_libraries ${name})
  endif()
endfunction()

# Tests' own sources are compiled without optimisation: they are most of what CI compiles, their run time goes into
# the optimised libraries they test, and the sanitizer stage already runs them unoptimised.
set(QUARVEL_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the tests' own sources")

# quarvel_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# Every test binary is registered with ctest once; labels are unit, integration or e2e, and the target
# quarvel_<label>_tests builds every test of a label.
function(quarvel_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS} ${QUARVEL_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT})
  # One target per label builds just the tests of that label (the sanitizer stage runs only the unit tests).
  foreach(_label IN LISTS Q_LABELS)
    if(NOT TARGET quarvel_${_label}_tests)
      add_custom_target(quarvel_${_label}_tests)
    endif()
    add_dependencies(quarvel_${_label}_tests ${name})
  endforeach()
endfunction()

# Adds every immediate sub-directory of the current source directory that has a CMakeLists.txt.
macro(quarvel_add_subdirectories)
  file(GLOB _quarvel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _quarvel_children)
  foreach(_child IN LISTS _quarvel_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS
                                                             ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# Layering: lib/ holds platform facilities that know nothing of the system built on them, so no target
# defined under lib/ may link one defined under pkg/. Checked once every directory is configured (a target
# may name a dependency before its directory is read); a violation stops the configuration.
function(_quarvel_targets_under dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _quarvel_targets_under(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(quarvel_check_layering)
  _quarvel_targets_under(${PROJECT_SOURCE_DIR}/lib _lib_targets)
  set(_violations "")
  foreach(_target IN LISTS _lib_targets)
    get_target_property(_direct ${_target} LINK_LIBRARIES)
    get_target_property(_interface ${_target} INTERFACE_LINK_LIBRARIES)
    foreach(_dep IN LISTS _direct _interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _dep "${_dep}")
      if(NOT TARGET "${_dep}")
        continue()
      endif()
      get_target_property(_imported ${_dep} IMPORTED)
      if(_imported)
        continue()
      endif()
      get_target_property(_dep_dir ${_dep} SOURCE_DIR)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dep_dir})
      if(_rel STREQUAL "pkg" OR _rel MATCHES "^pkg/")
        list(APPEND _violations "${_target} -> ${_dep}")
      endif()
    endforeach()
  endforeach()
  if(_violations)
    list(REMOVE_DUPLICATES _violations)
    list(JOIN _violations "\n  " _text)
    message(FATAL_ERROR "lib/ targets must not link pkg/ targets:\n  ${_text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quarvel_check_layering)
